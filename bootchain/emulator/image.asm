; image.asm - what the start-up learns from the image's first sector: its
; checksum, whether it is a FAT boot sector or a master boot record, and the
; geometry the emulated drive reports.
;
; Data used (start-up segment): image_kb (64-bit), geo_heads, geo_sectors,
; and the resident block's res_floppy_type and res_media_type.

CRC32_POLYNOMIAL        equ 0EDB88320h
FLOPPY_HEADS            equ 2
OTHER_FLOPPY_TYPE       equ 10h         ; floppy and media type of an unlisted size
GENERIC_SECTORS         equ 63
GENERIC_SMALL_MB        equ 10          ; below this many MB: 2 heads
GENERIC_MEDIUM_MB       equ 500         ; below this: 16 heads, else 255
GENERIC_SMALL_HEADS     equ 2
GENERIC_MEDIUM_HEADS    equ 16
GENERIC_LARGE_HEADS     equ 255
MAX_HEAD                equ 255         ; an end head of 255 would need 256 heads

; crc32: the standard CRC-32 (reflected, polynomial EDB88320h, register
; FFFFFFFFh at the start, complemented at the end).
; in: DS:SI = data, CX = length / out: EAX / preserves: all others
crc32:
        push    cx
        push    dx
        push    si
        mov     eax, 0FFFFFFFFh
        jcxz    .end
.byte:
        xor     al, [si]
        inc     si
        mov     dl, 8
.bit:
        shr     eax, 1                          ; the bit shifted out decides
        jnc     .next
        xor     eax, CRC32_POLYNOMIAL
.next:
        dec     dl
        jnz     .bit
        loop    .byte
.end:
        not     eax
        pop     si
        pop     dx
        pop     cx
        ret

; is_boot_sector: a FAT boot sector with a plausible parameter block.
; in: DS:SI = sector, CX = largest allowed bytes per sector
; out: CF clear when it passes / preserves: all
is_boot_sector:
        pusha
        mov     ax, [si + BootSector.BytesPerSector]
        cmp     ax, BPB_MIN_SECTOR_SIZE
        jb      .fail
        cmp     ax, cx
        ja      .fail
        test    al, BPB_MIN_SECTOR_SIZE - 1
        jnz     .fail
        mov     dx, ax
        dec     dx
        test    ax, dx                          ; a power of two
        jnz     .fail
        mov     bx, si
        add     bx, ax
        cmp     word [bx - 2], BOOT_SIGNATURE   ; at the end of its own sector size
        jne     .fail
        mov     al, [si + BootSector.Jump]
        cmp     al, JUMP_CALL_NEAR
        je      .jump_ok
        cmp     al, JUMP_NEAR
        je      .jump_ok
        cmp     al, JUMP_SHORT
        jne     .fail
.jump_ok:
        mov     al, [si + BootSector.SectorsPerCluster]
        mov     ah, al
        dec     ah
        test    al, ah                          ; 0 or a power of two
        jnz     .fail
        cmp     byte [si + BootSector.FatCount], BPB_MAX_FATS
        ja      .fail
        mov     ax, [si + BootSector.SectorsPerTrack]
        dec     ax                              ; 1..256 becomes 0..255
        cmp     ax, BPB_MAX_TRACK_VALUE - 1
        ja      .fail
        mov     ax, [si + BootSector.Heads]
        dec     ax
        cmp     ax, BPB_MAX_TRACK_VALUE - 1
        ja      .fail
        cmp     byte [si + BootSector.Media], BPB_MIN_MEDIA
        jb      .fail
        popa
        clc
        ret
.fail:
        popa
        stc
        ret

; is_partition_table: a master boot record with four consistent entries.
; in: DS:SI = sector / out: CF clear when it passes / preserves: all
is_partition_table:
        pushad
        cmp     word [si + BOOT_SIGNATURE_OFFSET], BOOT_SIGNATURE
        jne     .fail
        lea     bx, [si + MBR_PARTITION_TABLE]
        mov     cx, MBR_PARTITION_COUNT
        xor     dx, dx                          ; DL = entries with a boot flag
.entry:
        cmp     byte [bx + mbr_entry.type], 0
        jne     .used
        mov     eax, [bx]                       ; an unused entry is all zero
        or      eax, [bx + 4]
        or      eax, [bx + 8]
        or      eax, [bx + 12]
        jnz     .fail
        jmp     .next
.used:
        mov     eax, [bx + mbr_entry.boot_flag]
        shr     eax, 8                          ; start head, sector, cylinder
        mov     ebp, [bx + mbr_entry.type]
        shr     ebp, 8                          ; end head, sector, cylinder
        test    eax, eax
        jz      .start_zero
        test    ebp, ebp
        jz      .fail                           ; one address zero, the other not
        test    byte [bx + mbr_entry.start_sector], CHS_SECTOR_MASK
        jz      .fail
        test    byte [bx + mbr_entry.end_sector], CHS_SECTOR_MASK
        jz      .fail
        jmp     .cylinders
.start_zero:
        test    ebp, ebp
        jnz     .fail
.cylinders:
        mov     al, [bx + mbr_entry.end_cylinder]
        mov     ah, [bx + mbr_entry.end_sector]
        shr     ah, 6                           ; bits 6-7 are cylinder bits 8-9
        mov     di, ax                          ; DI = end cylinder
        mov     al, [bx + mbr_entry.start_cylinder]
        mov     ah, [bx + mbr_entry.start_sector]
        shr     ah, 6                           ; AX = start cylinder
        cmp     di, ax
        jb      .fail
        cmp     dword [bx + mbr_entry.first_sector], 0
        je      .fail
        cmp     dword [bx + mbr_entry.sector_count], 0
        je      .fail
        mov     al, [bx + mbr_entry.boot_flag]
        test    al, MBR_BOOT_FLAG_INVALID
        jnz     .fail
        test    al, al
        jz      .next
        inc     dl
.next:
        add     bx, mbr_entry_size
        loop    .entry
        cmp     dl, 1
        ja      .fail
        popad
        clc
        ret
.fail:
        popad
        stc
        ret

; ---------------------------------------------------------------------------
; Geometry of the emulated drive: each rule sets geo_heads and geo_sectors
; and returns CF clear, or leaves them and returns CF set.

struc floppy_size
.kb             resw 1
.sectors        resb 1
.floppy_type    resb 1          ; BL of function 08h
.media_type     resb 1          ; AL of function 20h
endstruc

floppy_sizes:
        dw 360
        db 9, 01h, 0Ch
        dw 720
        db 9, 03h, 03h
        dw 1200
        db 15, 02h, 0Dh
        dw 1440
        db 18, 04h, 04h
        dw 2880
        db 36, 06h, 06h
FLOPPY_SIZE_COUNT equ ($ - floppy_sizes) / floppy_size_size

; geometry_from_size: a floppy image of a known size; also sets both types.
; in: image_kb / clobbers: EAX, CX, EDX, SI
geometry_from_size:
        cmp     dword [image_kb + 4], 0
        jne     .unknown
        mov     eax, [image_kb]
        mov     si, floppy_sizes
        mov     cx, FLOPPY_SIZE_COUNT
.size:
        movzx   edx, word [si + floppy_size.kb]
        cmp     eax, edx
        je      .found
        add     si, floppy_size_size
        loop    .size
.unknown:
        stc
        ret
.found:
        mov     al, [si + floppy_size.sectors]
        mov     [geo_sectors], al
        mov     byte [geo_heads], FLOPPY_HEADS
        mov     al, [si + floppy_size.floppy_type]
        mov     [res_floppy_type], al
        mov     al, [si + floppy_size.media_type]
        mov     [res_media_type], al
        clc
        ret

; geometry_from_boot_sector: the parameter block's sectors per track and
; heads (their low bytes), when the sector passes the boot-sector test. A
; field of 256 has a low byte of 0 and gives no geometry.
; in: DS:SI = sector, CX = largest bytes per sector / clobbers: AX
geometry_from_boot_sector:
        call    is_boot_sector
        jc      .done
        mov     al, [si + BootSector.SectorsPerTrack]
        mov     ah, [si + BootSector.Heads]
        test    al, al
        jz      .none
        test    ah, ah
        jz      .none
        mov     [geo_sectors], al
        mov     [geo_heads], ah
        clc
.done:
        ret
.none:
        stc
        ret

; geometry_from_partition_table: the end address of the first used entry.
; An end head of 255 or an end sector of 0 gives no geometry.
; in: DS:SI = a sector that passed is_partition_table / clobbers: AX, BX, CX
geometry_from_partition_table:
        lea     bx, [si + MBR_PARTITION_TABLE]
        mov     cx, MBR_PARTITION_COUNT
.entry:
        cmp     byte [bx + mbr_entry.type], 0
        jne     .found
        add     bx, mbr_entry_size
        loop    .entry
        stc
        ret
.found:
        mov     al, [bx + mbr_entry.end_head]
        cmp     al, MAX_HEAD
        je      .none
        mov     ah, [bx + mbr_entry.end_sector]
        and     ah, CHS_SECTOR_MASK
        jz      .none
        inc     al
        mov     [geo_heads], al
        mov     [geo_sectors], ah
        clc
        ret
.none:
        stc
        ret

; geometry_generic: 63 sectors, heads by the image's size in MB.
; in: image_kb / clobbers: EAX, EDX
geometry_generic:
        mov     byte [geo_sectors], GENERIC_SECTORS
        mov     eax, [image_kb]
        mov     edx, [image_kb + 4]
        shrd    eax, edx, 10                    ; KB / 1024 = MB
        shr     edx, 10
        mov     byte [geo_heads], GENERIC_LARGE_HEADS
        test    edx, edx
        jnz     .done
        cmp     eax, GENERIC_MEDIUM_MB
        jae     .done
        mov     byte [geo_heads], GENERIC_MEDIUM_HEADS
        cmp     eax, GENERIC_SMALL_MB
        jae     .done
        mov     byte [geo_heads], GENERIC_SMALL_HEADS
.done:
        ret
