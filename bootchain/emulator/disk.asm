; disk.asm - the start-up's access to the host disk through the BIOS:
; sector reads by the extended read with a CHS fallback, and the host
; drive's parameters. (The resident block makes its own host calls.)
;
; Data used (start-up segment, DS = CS): disk_drive, disk_count, the
; geometry of the fallback chs_sectors/chs_heads/chs_cylinders and the
; address it computes, chs_address_*.

STATUS_NO_CHS_ADDRESS   equ 100h        ; the sector has no CHS address on this drive
HOST_SECTOR_BYTES       equ 512         ; what function 08h implies

; disk_read: sectors from the host disk. No retry.
; in: DL = BIOS drive, DS:SI -> 64-bit sector number, CX = count (1-255),
;     ES:BX = buffer
; out: AX = 0 on success, else a BIOS status or 100h (no CHS address for
;      the sector); CF set when AX is not 0 / preserves: all others
disk_read:
        push    edx
        push    edi
        push    ecx
        push    ebx
        push    si
        mov     [disk_drive], dl
        mov     [disk_count], cl
        mov     di, si                          ; DI -> sector number
        push    dword [di + 4]                  ; packet: sector
        push    dword [di]
        push    es                              ;         buffer
        push    bx
        push    cx                              ;         count
        push    word DISK_ADDRESS_PACKET_SIZE   ;         size, reserved
        mov     si, sp
        push    ds
        push    ss
        pop     ds
        mov     ah, DISK_EXT_READ
        int     13h
        pop     ds
        call    bios_status
        add     sp, DISK_ADDRESS_PACKET_SIZE
        test    ah, ah
        jz      .success
        cmp     ah, STATUS_INVALID
        jne     .failed
        ; No extended read: address the sector as cylinder, head, sector.
        mov     ax, STATUS_NO_CHS_ADDRESS
        cmp     dword [di + 4], 0
        jne     .failed_ax
        call    chs_geometry
        jc      .failed_ax
        mov     eax, [di]                       ; n = the sector number
        xor     edx, edx
        div     dword [chs_sectors]             ; sector = n mod S + 1, n = n / S
        inc     dx
        mov     [chs_address_sector], dl
        xor     edx, edx
        div     dword [chs_heads]               ; head = n mod H, n = n / H
        mov     [chs_address_head], dl
        xor     edx, edx
        div     dword [chs_cylinders]           ; cylinder = n mod C, n = n / C
        mov     [chs_address_cylinder], dx
        test    eax, eax                        ; anything left lies beyond the drive
        mov     ax, STATUS_NO_CHS_ADDRESS
        jnz     .failed_ax
        mov     ax, [chs_address_cylinder]
        mov     ch, al                          ; CH = cylinder bits 0-7
        shl     ah, 6                           ; cylinder bits 8-9 to CL bits 6-7
        or      ah, [chs_address_sector]
        mov     cl, ah
        mov     dh, [chs_address_head]
        mov     dl, [disk_drive]
        mov     al, [disk_count]
        mov     ah, DISK_READ
        int     13h
        call    bios_status
        test    ah, ah
        jz      .success
.failed:
        movzx   ax, ah
.failed_ax:
        stc
        jmp     .done
.success:
        xor     ax, ax                          ; and CF clear
.done:
        pop     si
        pop     ebx
        pop     ecx
        pop     edi
        pop     edx
        ret

; bios_status: the status of the INT 13h call just made.
; in: CF, AH as the BIOS returned them / out: AH = 0 when CF is clear, else
; AH, or BBh where the BIOS set CF without a status
bios_status:
        jnc     .ok
        test    ah, ah
        jnz     .done
        mov     ah, STATUS_UNDEFINED
.done:
        ret
.ok:
        mov     ah, STATUS_OK
        ret

; chs_geometry: the drive's geometry by function 08h.
; in: DL = drive / out: chs_sectors, chs_heads, chs_cylinders; AX = status
; (100h for a drive that reports no sectors), CF set on failure
; preserves: all others
chs_geometry:
        push    es
        push    di
        push    bx
        push    cx
        push    dx
        mov     ah, DISK_PARAMETERS
        int     13h
        call    bios_status
        test    ah, ah
        jnz     .failed
        movzx   eax, cl
        and     al, CHS_SECTOR_MASK
        mov     [chs_sectors], eax
        mov     ax, STATUS_NO_CHS_ADDRESS
        jz      .failed_ax
        movzx   eax, dh
        inc     ax                              ; heads = highest head + 1
        mov     [chs_heads], eax
        movzx   eax, cl
        shl     ax, 2                           ; CL bits 6-7 are cylinder bits 8-9
        mov     al, ch
        inc     ax                              ; cylinders = highest cylinder + 1
        mov     [chs_cylinders], eax
        xor     ax, ax
        jmp     .done
.failed:
        movzx   ax, ah
.failed_ax:
        stc
.done:
        pop     dx
        pop     cx
        pop     bx
        pop     di
        pop     es
        ret

; host_parameters: the host drive's parameters by function 48h, or built
; from function 08h where the BIOS has no 48h.
; in: DL = drive, DS:SI -> drive_params buffer of 30 bytes
; out: AX = status, CF set on failure / clobbers: EAX, EDX (not DL)
host_parameters:
        push    dx
        mov     word [si + drive_params.size], DRIVE_PARAMS_LONG
        mov     ah, DISK_EXT_PARAMETERS
        int     13h
        call    bios_status
        test    ah, ah
        jz      .success
        cmp     ah, STATUS_INVALID
        jne     .failed
        call    chs_geometry
        jc      .done
        mov     word [si + drive_params.size], DRIVE_PARAMS_SHORT
        mov     word [si + drive_params.flags], DRIVE_PARAMS_GEOMETRY_VALID
        mov     eax, [chs_cylinders]
        mov     [si + drive_params.cylinders], eax
        mov     eax, [chs_heads]
        mov     [si + drive_params.heads], eax
        mov     eax, [chs_sectors]
        mov     [si + drive_params.sectors], eax
        mul     dword [chs_heads]
        mul     dword [chs_cylinders]           ; at most 63 x 256 x 1024: 32 bits
        mov     [si + drive_params.total], eax
        mov     dword [si + drive_params.total + 4], 0
        mov     word [si + drive_params.bytes_per_sector], HOST_SECTOR_BYTES
.success:
        xor     ax, ax                          ; and CF clear
        jmp     .done
.failed:
        movzx   ax, ah
        stc
.done:
        pop     dx
        ret
