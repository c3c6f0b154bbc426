; resident.asm - the resident block: the INT 13h service that serves the image
; as a drive of its own, and the INT 18h/19h hooks that take it out again.
;
; The start-up fills the data fields below in place, then copies the whole
; block, from resident_start to resident_end, to offset 0 of the reserved
; segment R. The code addresses everything by the offsets the block has in
; this file, so it runs with CS = R - RESIDENT_BIAS: CS:resident_start is then
; R:0000h. The vectors the install routine sets carry that segment.
;
;   R:0000h   data fields (struc ResidentData, resident_layout.inc), filled
;             by the start-up; saved vectors, stack-switch state
;   R:....    code: install routine, INT 13h handler and its functions, hooks
;   R:....    private stack, PRIVATE_STACK_BYTES, growing down to it from
;             resident_end
;   R:....    bounce buffer, BOUNCE_BYTES on the next 512-byte boundary: not
;             copied, only reserved
;
; Within the handler: SS:BP points at the request frame (struc frame), DS is
; the block's segment (CS), interrupts are disabled unless the BIOS that it
; calls enables them.

%include "resident_layout.inc"

SECTOR_BYTES            equ 512         ; bytes per emulated sector
SECTOR_SHIFT            equ 9
LOW_MEMORY_BYTES        equ 100000h     ; 1 MB: what a BIOS transfer can reach
; One past the last byte a real-mode address can name with A20 on:
; FFFFh:FFFFh = FFFF0h + FFFFh = 10FFEFh.
NAMEABLE_END            equ 10FFF0h
HIGH_SEGMENT            equ 0FFFFh
HIGH_SEGMENT_BASE       equ HIGH_SEGMENT << 4   ; FFFF0h
PARAGRAPH_BYTES         equ 16
PARAGRAPH_SHIFT         equ 4

        align   PARAGRAPH_BYTES, db 0
resident_start:

; ---------------------------------------------------------------------------
; Data fields: their room, all zero until the start-up fills them, and their
; addresses as the code uses them.

        times   ResidentData_size db 0
res_emulated_drive      equ resident_start + ResidentData.EmulatedDrive
res_params              equ resident_start + ResidentData.Params
res_floppy_type         equ resident_start + ResidentData.FloppyType
res_media_type          equ resident_start + ResidentData.MediaType
res_host_drive          equ resident_start + ResidentData.HostDrive
res_image_start         equ resident_start + ResidentData.ImageStart
res_last_status         equ resident_start + ResidentData.LastStatus
res_image_sectors       equ resident_start + ResidentData.ImageSectors
res_saved_int13         equ resident_start + ResidentData.SavedInt13
res_saved_int18         equ resident_start + ResidentData.SavedInt18
res_saved_int19         equ resident_start + ResidentData.SavedInt19
res_caller_sp           equ resident_start + ResidentData.CallerSp
res_caller_ss           equ resident_start + ResidentData.CallerSs
res_nesting             equ resident_start + ResidentData.Nesting
res_bounce_busy         equ resident_start + ResidentData.BounceBusy

; The request frame: what the handler pushes on entry, above it the caller's
; interrupt frame (or the stand-in frame on the private stack).
struc frame
.edi            resd 1
.esi            resd 1
.ebp            resd 1
.esp            resd 1
.ebx            resd 1
.edx            resd 1
.ecx            resd 1
.eax            resd 1
.es             resw 1
.ds             resw 1
.caller_dl      resb 1          ; DL as the caller gave it
.given_dl       resb 1          ; DL as handed to the BIOS
.ip             resw 1
.cs             resw 1
.flags          resw 1
endstruc
FRAME_AL        equ frame.eax
FRAME_AH        equ frame.eax + 1
FRAME_BX        equ frame.ebx
FRAME_CX        equ frame.ecx
FRAME_CL        equ frame.ecx
FRAME_CH        equ frame.ecx + 1
FRAME_DX        equ frame.edx
FRAME_DL        equ frame.edx
FRAME_DH        equ frame.edx + 1
FRAME_SI        equ frame.esi
FRAME_DI        equ frame.edi
IRET_FRAME_BYTES equ 6                  ; IP, CS, flags
IRET_FRAME_FLAGS equ 4

; Local of the CHS transfer, below the frame.
CHS_FUNCTION    equ -2                  ; word: extended function in the low byte
; The packet transfer's copy of the caller's packet, below the frame.
PACKET_COPY     equ -DISK_ADDRESS_PACKET_SIZE

; ---------------------------------------------------------------------------
; res_install: hook INT 13h, 18h and 19h and count the new drive in the BIOS
; data area. Called far by the start-up, once.
; in: CS = DS = the block's segment / out: - / clobbers: EAX, ES
res_install:
        pushf
        cli
        xor     ax, ax
        mov     es, ax
        mov     eax, [es:IVT_INT13]
        mov     [res_saved_int13], eax
        mov     word [es:IVT_INT13], res_int13
        mov     [es:IVT_INT13 + 2], cs
        mov     eax, [es:IVT_INT18]
        mov     [res_saved_int18], eax
        mov     word [es:IVT_INT18], res_int18
        mov     [es:IVT_INT18 + 2], cs
        mov     eax, [es:IVT_INT19]
        mov     [res_saved_int19], eax
        mov     word [es:IVT_INT19], res_int19
        mov     [es:IVT_INT19 + 2], cs

        mov     ax, BDA_SEGMENT
        mov     es, ax
        test    byte [res_emulated_drive], DRIVE_CLASS_HARD_DISK
        jz      .floppy
        inc     byte [es:BDA_DISK_COUNT]
        jmp     .done
.floppy:
        mov     al, [es:BDA_EQUIPMENT]
        test    al, EQUIPMENT_FLOPPY_PRESENT
        jz      .first_floppy
        add     al, EQUIPMENT_FLOPPY_ONE        ; the count's carry out of bit 7 is dropped (modulo 4)
        jmp     .store
.first_floppy:
        or      al, EQUIPMENT_FLOPPY_PRESENT    ; one drive: count bits stay 0
.store:
        mov     [es:BDA_EQUIPMENT], al
.done:
        popf
        retf

; ---------------------------------------------------------------------------
; res_int13: the disk service for every drive.
res_int13:
        ; A caller that enters by a far call with its flags pushed may come
        ; with interrupts on. Until the frame stands, an interrupt handler's
        ; own request would find the stack-switch state half written, so
        ; interrupts stay off from here; the caller's IF comes back with the
        ; flags of its interrupt frame.
        cli
        cmp     byte [cs:res_nesting], 0
        jne     .nested
        cmp     sp, PRIVATE_STACK_THRESHOLD
        ja      .body
        ; The caller's stack could not take the frame and a BIOS call: move
        ; to the private one, with a stand-in interrupt frame whose flags
        ; word is the caller's, so the body works the same on either stack.
        mov     [cs:res_caller_sp], sp
        mov     [cs:res_caller_ss], ss
        mov     sp, cs
        mov     ss, sp                          ; no interrupt between these two
        mov     sp, res_stack_top - IRET_FRAME_BYTES
        push    ds
        push    bx
        lds     bx, [cs:res_caller_sp]
        mov     bx, [bx + IRET_FRAME_FLAGS]
        mov     [cs:res_stack_top - IRET_FRAME_BYTES + IRET_FRAME_FLAGS], bx
        pop     bx
        pop     ds
.nested:
        inc     byte [cs:res_nesting]
.body:
        sub     sp, 2                           ; frame.caller_dl, frame.given_dl
        push    ds
        push    es
        pushad
        mov     bp, sp
        cld
        push    cs
        pop     ds

        ; Route by the requested drive D against the emulated drive E.
        mov     al, [res_emulated_drive]
        cmp     dl, al
        je      emulate
        jb      pass_on                         ; D < E: unchanged
        xor     al, dl
        test    al, DRIVE_CLASS_HARD_DISK
        jnz     pass_on                         ; D > E, other class: unchanged
        dec     dl                              ; D > E, same class: the real drives move up one
        ; fall through

; pass_on: hand the request to the BIOS with DL as given, and return the
; BIOS's registers and status flags.
; in: DL = drive for the BIOS, frame = the request
pass_on:
        mov     al, [bp + FRAME_DL]
        mov     [bp + frame.caller_dl], al
        mov     [bp + frame.given_dl], dl
        mov     [bp + FRAME_DL], dl
        popad
        pop     es
        pop     ds
        pushf
        call    far [cs:res_saved_int13]
        push    ds
        push    es
        pushad
        mov     bp, sp
        pushf
        pop     ax
        and     ax, FLAGS_STATUS
        and     word [bp + frame.flags], ~FLAGS_STATUS
        or      [bp + frame.flags], ax
        ; A BIOS that left DL alone gets the caller's drive number back.
        mov     al, [bp + FRAME_DL]
        cmp     al, [bp + frame.given_dl]
        jne     res_exit
        mov     al, [bp + frame.caller_dl]
        mov     [bp + FRAME_DL], al
        jmp     res_exit

; emulate: one routine per function, found by AH in function_table.
; Each routine: in: BP = frame, DS = block / out: AX = the request's result,
; then it jumps to complete (or, when its AH is no status, to
; complete_status; 15h and 41h).
emulate:
        mov     ah, [bp + FRAME_AH]
        mov     si, function_table
        mov     cx, FUNCTION_COUNT
.scan:
        cmp     ah, [si + function_entry.function]
        je      .found
        add     si, function_entry_size
        loop    .scan
        jmp     fn_invalid
.found:
        jmp     [si + function_entry.routine]

struc function_entry
.function       resb 1          ; AH of the request
.routine        resw 1          ; where it is served
endstruc

%macro FUNCTION 2
        istruc  function_entry
        at .function, db %1
        at .routine,  dw %2
        iend
%endmacro

function_table:
        FUNCTION DISK_RESET,          fn00_reset
        FUNCTION DISK_STATUS,         fn01_status
        FUNCTION DISK_READ,           fn02_read
        FUNCTION DISK_WRITE,          fn03_write
        FUNCTION DISK_VERIFY,         fn04_verify
        FUNCTION DISK_FORMAT,         fn05_format
        FUNCTION DISK_PARAMETERS,     fn08_parameters
        FUNCTION DISK_TYPE,           fn15_disk_type
        FUNCTION DISK_CHANGE_LINE,    fn16_change_line
        FUNCTION DISK_SET_TYPE,       fn17_set_disk_type
        FUNCTION DISK_SET_MEDIA,      fn18_set_media_type
        FUNCTION DISK_MEDIA_TYPE,     fn20_media_type
        FUNCTION DISK_EXT_PRESENT,    fn41_ext_present
        FUNCTION DISK_EXT_READ,       fn42_ext_read
        FUNCTION DISK_EXT_WRITE,      fn43_ext_write
        FUNCTION DISK_EXT_VERIFY,     fn44_ext_verify
        FUNCTION DISK_EXT_SEEK,       fn47_ext_seek
        FUNCTION DISK_EXT_PARAMETERS, fn48_ext_parameters
FUNCTION_COUNT  equ ($ - function_table) / function_entry_size

; complete: the way out of an emulated request.
; in: AX = result, AH its status / out: caller's AX = AX, last status and
; the BIOS status byte = AH, carry = (AH != 0), other flags the caller's
complete:
        mov     [bp + frame.eax], ax
        mov     [res_last_status], ah
        call    set_bios_status
        ; fall through

; complete_status: the entry of the requests whose AH is not a status
; (15h, 41h), which put the caller's AX into the frame themselves and leave
; the last status as they want it.
; in: AH = status / out: carry = (AH != 0), other flags the caller's
complete_status:
        and     word [bp + frame.flags], ~FLAG_CARRY
        test    ah, ah
        jz      res_exit
        or      word [bp + frame.flags], FLAG_CARRY
        ; fall through

; res_exit: back to the caller, off the private stack when the outermost
; request on it ends. Emulated requests come here through complete;
; pass_on comes with the BIOS's flags already in the frame.
res_exit:
        cli
        mov     sp, bp
        cmp     byte [cs:res_nesting], 1
        jne     .restore
        mov     ax, [bp + frame.flags]
        les     di, [cs:res_caller_sp]
        mov     [es:di + IRET_FRAME_FLAGS], ax
.restore:
        popad
        pop     es
        pop     ds
        add     sp, 2
        cmp     byte [cs:res_nesting], 0
        je      .return
        dec     byte [cs:res_nesting]
        jnz     .return
        lss     sp, [cs:res_caller_sp]
.return:
        iret

; set_bios_status: the BIOS's own status byte for the emulated drive's class.
; in: AH = status / clobbers: BX, ES
set_bios_status:
        mov     bx, BDA_SEGMENT
        mov     es, bx
        mov     bx, BDA_FLOPPY_STATUS
        test    byte [res_emulated_drive], DRIVE_CLASS_HARD_DISK
        jz      .store
        mov     bx, BDA_DISK_STATUS
.store:
        mov     [es:bx], ah
        ret

; caller_ax_with_status: AX = the caller's AL with AH = the status in AH.
; in: AH = status / out: AX
caller_ax_with_status:
        mov     al, [bp + FRAME_AL]
        ret

; ---------------------------------------------------------------------------
; The functions.

fn_invalid:
        mov     ah, STATUS_INVALID
        call    caller_ax_with_status
        jmp     complete

fn00_reset:
fn16_change_line:
fn17_set_disk_type:
fn18_set_media_type:
        mov     ah, STATUS_OK
        call    caller_ax_with_status
        jmp     complete

fn01_status:
        mov     al, [res_last_status]
        mov     ah, STATUS_OK
        jmp     complete

fn02_read:
        mov     al, DISK_EXT_READ
        jmp     chs_transfer

fn03_write:
        test    byte [res_params + param_table.control], CONTROL_WRITE_PROTECT
        jnz     refuse_protected
        mov     al, DISK_EXT_WRITE
        jmp     chs_transfer

fn04_verify:
        mov     al, DISK_EXT_VERIFY
        jmp     chs_transfer

fn05_format:
        test    byte [res_params + param_table.control], CONTROL_WRITE_PROTECT
        jnz     refuse_protected
        mov     ah, STATUS_OK
        call    caller_ax_with_status
        jmp     complete

; refuse_protected: a write or format of a write-protected image completes
; with status 03h, no sector transferred.
refuse_protected:
        mov     ax, STATUS_WRITE_PROTECTED << 8
        jmp     complete

fn08_parameters:
        mov     al, [res_params + param_table.heads]
        dec     al
        mov     [bp + FRAME_DH], al
        mov     ax, [res_params + param_table.cylinders]
        dec     ax                              ; highest cylinder
        mov     [bp + FRAME_CH], al             ; its bits 0-7
        shl     ah, 6                           ; bits 8-9 to CL bits 6-7, higher bits dropped
        mov     al, [res_params + param_table.sectors]
        and     al, CHS_SECTOR_MASK             ; more than 63 would spill into the cylinder bits
        or      ah, al
        mov     [bp + FRAME_CL], ah
        mov     bx, BDA_SEGMENT
        mov     es, bx
        test    byte [res_emulated_drive], DRIVE_CLASS_HARD_DISK
        jnz     .hard_disk
        movzx   ax, byte [res_floppy_type]
        mov     [bp + FRAME_BX], ax
        mov     al, [es:BDA_EQUIPMENT]
        and     al, EQUIPMENT_FLOPPY_COUNT
        shr     al, EQUIPMENT_FLOPPY_SHIFT
        inc     al
        mov     [bp + FRAME_DL], al
        xor     bx, bx
        mov     es, bx
        mov     ax, [es:IVT_INT1E]
        mov     [bp + FRAME_DI], ax
        mov     ax, [es:IVT_INT1E + 2]
        mov     [bp + frame.es], ax
        jmp     .done
.hard_disk:
        mov     al, [es:BDA_DISK_COUNT]
        mov     [bp + FRAME_DL], al
        mov     word [bp + FRAME_DI], res_params
        mov     [bp + frame.es], cs
.done:
        xor     ax, ax
        jmp     complete

fn15_disk_type:
        mov     ah, DISK_TYPE_FLOPPY_CHANGE
        test    byte [res_emulated_drive], DRIVE_CLASS_HARD_DISK
        jz      .report
        call    total_chs_sectors
        mov     [bp + FRAME_DX], ax
        shr     eax, 16
        mov     [bp + FRAME_CX], ax
        mov     ah, DISK_TYPE_FIXED
.report:
        ; AH is the drive type; the request itself succeeded.
        call    caller_ax_with_status
        mov     [bp + frame.eax], ax
        mov     ah, STATUS_OK
        mov     [res_last_status], ah
        call    set_bios_status
        jmp     complete_status

fn20_media_type:
        mov     al, [res_media_type]
        mov     ah, STATUS_OK
        jmp     complete

fn41_ext_present:
        mov     word [bp + FRAME_BX], EXT_PRESENT_SIGNATURE
        mov     word [bp + FRAME_CX], EXT_SUPPORT_PACKETS
        mov     ah, EXT_VERSION_1
        call    caller_ax_with_status
        ; AH is a version, not a status: the last status stays as it was.
        mov     [bp + frame.eax], ax
        mov     ah, STATUS_OK
        jmp     complete_status

fn42_ext_read:
fn44_ext_verify:
fn47_ext_seek:
        jmp     packet_transfer

fn43_ext_write:
        test    byte [res_params + param_table.control], CONTROL_WRITE_PROTECT
        jnz     refuse_protected
        jmp     packet_transfer

fn48_ext_parameters:
        mov     es, [bp + frame.ds]
        mov     di, [bp + FRAME_SI]
        mov     cx, [es:di + drive_params.size]
        cmp     cx, DRIVE_PARAMS_SHORT
        jb      fn_invalid                      ; the caller's buffer is too small
        mov     word [es:di + drive_params.flags], DRIVE_PARAMS_GEOMETRY_VALID
        movzx   eax, word [res_params + param_table.cylinders]
        mov     [es:di + drive_params.cylinders], eax
        movzx   eax, byte [res_params + param_table.heads]
        mov     [es:di + drive_params.heads], eax
        movzx   eax, byte [res_params + param_table.sectors]
        mov     [es:di + drive_params.sectors], eax
        call    total_chs_sectors
        mov     [es:di + drive_params.total], eax
        mov     dword [es:di + drive_params.total + 4], 0
        mov     word [es:di + drive_params.bytes_per_sector], SECTOR_BYTES
        ; The pointer at +1Ah only when the caller offers room for all of it.
        mov     ax, DRIVE_PARAMS_SHORT
        cmp     cx, DRIVE_PARAMS_LONG
        jb      .size
        mov     dword [es:di + drive_params.dpte], NO_DPTE
        mov     ax, DRIVE_PARAMS_LONG
.size:
        mov     [es:di + drive_params.size], ax
        mov     ah, STATUS_OK
        call    caller_ax_with_status
        jmp     complete

; total_chs_sectors: C x H x S of the parameter table.
; out: EAX / clobbers: EDX, EBX
total_chs_sectors:
        movzx   eax, word [res_params + param_table.cylinders]
        movzx   ebx, byte [res_params + param_table.heads]
        mul     ebx
        movzx   ebx, byte [res_params + param_table.sectors]
        mul     ebx
        ret

; ---------------------------------------------------------------------------
; chs_transfer: functions 02h-04h, one host call per sector.
; in: AL = the extended function for the host; frame: AL = count, CH/CL =
; cylinder and sector, DH = head, ES:BX = buffer
; out (to complete): AL = sectors done, AH = status of the last host call,
; or 01h for a count of 0, 04h for a sector outside the geometry or the image,
; 09h for a sector whose buffer no real-mode address can name (sector_call)
chs_transfer:
        push    ax                              ; [bp + CHS_FUNCTION]
        mov     ax, STATUS_INVALID << 8
        cmp     byte [bp + FRAME_AL], 0
        je      complete
        mov     ax, STATUS_NOT_FOUND << 8
        movzx   ecx, byte [bp + FRAME_CL]
        and     cl, CHS_SECTOR_MASK             ; sector, 1-based
        jz      complete
        cmp     cl, [res_params + param_table.sectors]
        ja      complete
        movzx   ebx, byte [bp + FRAME_DH]       ; head
        cmp     bl, [res_params + param_table.heads]
        jae     complete
        ; image sector = (cylinder x H + head) x S + sector - 1
        movzx   eax, byte [bp + FRAME_CL]
        shl     eax, 2                          ; CL bits 6-7 -> bits 8-9
        mov     al, [bp + FRAME_CH]             ; cylinder = CH + 256 x (CL bits 6-7)
        movzx   edx, byte [res_params + param_table.heads]
        imul    eax, edx                        ; cylinder x H
        add     eax, ebx                        ;   + head
        movzx   edx, byte [res_params + param_table.sectors]
        imul    eax, edx                        ;   x S
        lea     edi, [eax + ecx - 1]            ;   + sector - 1
        ; The buffer advances linearly from the linear address ES x 16 + BX,
        ; 512 bytes a sector, so a transfer that runs past the end of the
        ; caller's 64 KB segment lands after it instead of wrapping to its
        ; start. Each sector goes to sector_call as that linear address.
        movzx   ecx, word [bp + frame.es]
        shl     ecx, PARAGRAPH_SHIFT
        movzx   eax, word [bp + FRAME_BX]
        add     ecx, eax                        ; ECX = linear address of the next sector's buffer
        xor     bx, bx                          ; BX = sectors done
.sector:
        ; The next sector must lie inside the image.
        mov     ah, STATUS_NOT_FOUND
        cmp     dword [res_image_sectors + 4], 0
        jne     .inside
        cmp     edi, [res_image_sectors]
        jae     .stop
.inside:
        mov     eax, [res_image_start]
        mov     edx, [res_image_start + 4]
        add     eax, edi
        adc     edx, 0
        push    bx
        mov     bl, [bp + CHS_FUNCTION]
        call    sector_call
        pop     bx
        test    ah, ah
        jnz     .stop
        inc     bx
        inc     edi
        add     ecx, SECTOR_BYTES
        cmp     bl, [bp + FRAME_AL]
        jb      .sector
.stop:
        mov     al, bl
        jmp     complete

; ---------------------------------------------------------------------------
; packet_transfer: functions 42h, 43h, 44h and 47h on a copy of the caller's
; packet with the image start added to its sector.
; in: frame: AX = function and flags, DS:SI = the caller's packet
; out (to complete): AX as the BIOS returned it, the block count copied
; back; 04h with a block count of 0 for blocks outside the image, 09h with
; a block count of 0 for a read or write whose buffer runs past what a
; real-mode address can name, 01h for the long packet form
packet_transfer:
        sub     sp, DISK_ADDRESS_PACKET_SIZE
        push    ds
        mov     ax, ss
        mov     es, ax
        lea     di, [bp + PACKET_COPY]
        mov     ds, [bp + frame.ds]
        mov     si, [bp + FRAME_SI]
        mov     cx, DISK_ADDRESS_PACKET_SIZE / 2
        rep     movsw
        pop     ds
        ; Only the 16-byte form is copied: a flat 64-bit buffer address would
        ; not reach the BIOS, which would take FFFFh:FFFFh for the buffer.
        mov     ah, STATUS_INVALID
        cmp     dword [bp + PACKET_COPY + DiskAddressPacket.BufferOffset], LONG_FORM_BUFFER
        je      .refuse
        ; sector < N and count <= N - sector, with N the image's sectors.
        ; The count is taken as the word the BIOS reads.
        mov     eax, [res_image_sectors]
        mov     edx, [res_image_sectors + 4]
        sub     eax, [bp + PACKET_COPY + DiskAddressPacket.StartSector]
        sbb     edx, [bp + PACKET_COPY + DiskAddressPacket.StartSector + 4]
        jb      .outside
        movzx   ecx, word [bp + PACKET_COPY + DiskAddressPacket.Count]
        test    edx, edx
        jnz     .inside                         ; 2^32 sectors or more left
        test    eax, eax
        jz      .outside
        cmp     ecx, eax
        ja      .outside
.inside:
        mov     eax, [res_image_start]
        mov     edx, [res_image_start + 4]
        add     [bp + PACKET_COPY + DiskAddressPacket.StartSector], eax
        adc     [bp + PACKET_COPY + DiskAddressPacket.StartSector + 4], edx
        ; A read or write whose buffer ends above 1 MB goes through the
        ; bounce buffer a block at a time (sector_call); verify and seek
        ; move no data and go to the BIOS whole, wherever the buffer points.
        mov     bl, [bp + FRAME_AH]
        cmp     bl, DISK_EXT_VERIFY
        je      .whole
        cmp     bl, DISK_EXT_SEEK
        je      .whole
        movzx   edi, word [bp + PACKET_COPY + DiskAddressPacket.BufferSegment]
        shl     edi, PARAGRAPH_SHIFT
        movzx   edx, word [bp + PACKET_COPY + DiskAddressPacket.BufferOffset]
        add     edi, edx                        ; EDI = the buffer, linear
        shl     ecx, SECTOR_SHIFT
        add     ecx, edi                        ; ECX = its end
        cmp     ecx, LOW_MEMORY_BYTES
        jbe     .whole
        ; A buffer that runs past what FFFFh:FFFFh names cannot be the
        ; caller's: refused whole, nothing moved.
        mov     ah, STATUS_BOUNDARY
        cmp     ecx, NAMEABLE_END
        ja      .refuse_whole
        mov     ecx, edi
        xor     edi, edi                        ; EDI = blocks done
        mov     ah, STATUS_OK
.block:
        cmp     di, [bp + PACKET_COPY + DiskAddressPacket.Count]
        jae     .blocks_done
        mov     eax, [bp + PACKET_COPY + DiskAddressPacket.StartSector]
        mov     edx, [bp + PACKET_COPY + DiskAddressPacket.StartSector + 4]
        add     eax, edi
        adc     edx, 0
        call    sector_call
        test    ah, ah
        jnz     .blocks_done
        inc     di
        add     ecx, SECTOR_BYTES
        jmp     .block
.blocks_done:
        call    caller_ax_with_status
        mov     cx, di
        jmp     .count_back
.whole:
        mov     ax, [bp + frame.eax]
        mov     dl, [res_host_drive]
        lea     si, [bp + PACKET_COPY]
        push    ds
        push    ss
        pop     ds
        call    host_call
        pop     ds
        mov     cl, [bp + PACKET_COPY + DiskAddressPacket.Count]
        jmp     .count_back
.outside:
        mov     ah, STATUS_NOT_FOUND
.refuse_whole:
        call    caller_ax_with_status
        mov     cl, 0
.count_back:
        mov     es, [bp + frame.ds]
        mov     di, [bp + FRAME_SI]
        mov     [es:di + DiskAddressPacket.Count], cl
        jmp     complete
.refuse:
        call    caller_ax_with_status
        jmp     complete

; sector_call: one sector between the host disk and the caller's memory.
; A buffer that ends at or below 1 MB goes to the BIOS as its own paragraph
; and the rest. One that ends above it cannot: the BIOS's transfer would
; wrap the address onto the interrupt vector table (SeaBIOS's ATA code
; does). Such a sector moves through the bounce buffer, which lies below
; 1 MB, and the copy between it and the caller's memory is made here in
; real mode, where A20 decides what the caller's address means, as it does
; for the caller. Verify moves no data; its buffer is passed as it is.
; in: BL = 42h, 43h or 44h, EDX:EAX = host sector, ECX = linear address of
;     the sector's buffer
; out: AH = 00h or the status: the host's, or 09h for a buffer no real-mode
;      address names or while a request that this one interrupted holds the
;      bounce buffer
; clobbers: EAX, EDX, ESI / preserves: EBX, ECX, EDI, DS, ES
sector_call:
        push    es
        push    ebx
        push    ecx
        push    edi
        push    edx                             ; packet: sector (high)
        push    eax                             ;         sector (low)
        cmp     bl, DISK_EXT_VERIFY
        je      .low
        lea     eax, [ecx + SECTOR_BYTES]
        cmp     eax, LOW_MEMORY_BYTES
        ja      .high
.low:
        mov     eax, ecx
        shr     eax, PARAGRAPH_SHIFT
        push    ax                              ;         buffer segment
        and     cx, PARAGRAPH_BYTES - 1
        push    cx                              ;         buffer offset
        call    .call
        jmp     .done
.high:
        cmp     eax, NAMEABLE_END
        mov     ah, STATUS_BOUNDARY
        ja      .done
        cmp     byte [res_bounce_busy], 0
        jne     .done
        inc     byte [res_bounce_busy]
        call    caller_far_pointer
        cmp     bl, DISK_EXT_WRITE
        jne     .bounce
        ; The caller's bytes into the bounce buffer, then to the host.
        push    ds
        push    es
        push    cs
        pop     es
        pop     ds
        mov     si, di
        mov     di, res_bounce
        mov     cx, BOUNCE_BYTES / 4
        rep     movsd
        pop     ds
.bounce:
        push    cs                              ;         buffer segment
        push    word res_bounce                 ;         buffer offset
        call    .call
        test    ah, ah
        jnz     .unbusy
        cmp     bl, DISK_EXT_READ
        jne     .unbusy
        ; The sector read into the bounce buffer, to the caller's memory.
        ; The caller's ESP may carry any upper half: the stack is addressed
        ; through SI alone.
        mov     si, sp
        mov     ecx, [ss:si + 2 * 4 + 4]        ; ECX as it came (above the pushed EAX, EDX and EDI)
        call    caller_far_pointer
        mov     si, res_bounce
        mov     cx, BOUNCE_BYTES / 4
        rep     movsd
.unbusy:
        dec     byte [res_bounce_busy]
.done:
        add     sp, 8                           ; the packet's sector
        pop     edi
        pop     ecx
        pop     ebx
        pop     es
        ret

; .call: the rest of the packet (count, size), the host call, the packet
; off the stack again. in: BL = function, the packet's buffer and sector
; pushed by the caller before the call / out: AH = status / clobbers: AL, DX, SI
.call:
        pop     si                              ; the return address, under the packet
        push    word 1                          ;         count
        push    word DISK_ADDRESS_PACKET_SIZE   ;         size, reserved
        push    si
        push    ds
        mov     ah, bl
        mov     al, 0                           ; write without verify
        mov     dl, [res_host_drive]
        mov     si, sp
        add     si, 2 + 2                       ; the packet, above DS and the return address
        push    ss
        pop     ds
        call    host_call
        pop     ds
        pop     si
        add     sp, DISK_ADDRESS_PACKET_SIZE - 8  ; size, count, buffer; the sector stays
        jmp     si

; caller_far_pointer: the segment:offset by which a real-mode program names
; a linear address between 1 MB - 512 and NAMEABLE_END - 512.
; A segment S reaches S x 16 to S x 16 + FFFFh. Below FFFF0h the address's
; own paragraph names it, with an offset of 0-15, and the 512 bytes of a
; sector fit that segment (offset at most 15 + 511). From FFFF0h up only
; segment FFFFh reaches: offset = linear - FFFF0h, which runs from 0 at
; FFFF0h to FFFFh at 10FFEFh, so a sector at linear a fits when
; a + 512 <= 10FFF0h = NAMEABLE_END, which sector_call has checked.
; F000h:FE00h is linear FFE00h: segment FFE0h, offset 0; the sector ends at
; 1001FFh. FFFFh:0010h is linear 100000h: segment FFFFh, offset 0010h.
; in: ECX = linear address / out: ES:DI / clobbers: ECX
caller_far_pointer:
        cmp     ecx, HIGH_SEGMENT_BASE
        jae     .high_segment
        mov     di, cx
        and     di, PARAGRAPH_BYTES - 1
        shr     ecx, PARAGRAPH_SHIFT
        mov     es, cx
        ret
.high_segment:
        sub     ecx, HIGH_SEGMENT_BASE
        mov     di, cx
        mov     cx, HIGH_SEGMENT
        mov     es, cx
        ret

; host_call: the BIOS's own disk service.
; in: AX, DL, DS:SI as the function wants / out: AH = 00h on success, the
; status on failure (never 00h), AL as the BIOS left it / clobbers: flags
host_call:
        pushf
        call    far [cs:res_saved_int13]
        jc      .failed
        mov     ah, STATUS_OK
        ret
.failed:
        test    ah, ah
        jnz     .done
        mov     ah, STATUS_UNDEFINED
.done:
        ret

; ---------------------------------------------------------------------------
; res_int18, res_int19: give the BIOS its vectors and drive count back, then
; go on at the vector of the interrupt that was raised, with that
; interrupt's own frame still on the stack.
res_int18:
        sub     sp, 4                           ; far address to go on at
        push    bp
        mov     bp, sp
        push    eax
        mov     eax, [cs:res_saved_int18]
        jmp     res_unhook
res_int19:
        sub     sp, 4
        push    bp
        mov     bp, sp
        push    eax
        mov     eax, [cs:res_saved_int19]
        ; fall through

; in: EAX = saved vector to go on at, [BP + 2] = room for it
res_unhook:
        mov     [bp + 2], eax                   ; offset, then segment: a far return address
        push    ds
        push    es
        pusha
        push    cs
        pop     ds
        cli
        xor     ax, ax
        mov     es, ax
        mov     eax, [res_saved_int13]
        mov     [es:IVT_INT13], eax
        mov     ah, DISK_RESET
        mov     dl, [res_emulated_drive]
        int     13h
        xor     ax, ax
        mov     es, ax
        mov     eax, [res_saved_int18]
        mov     [es:IVT_INT18], eax
        mov     eax, [res_saved_int19]
        mov     [es:IVT_INT19], eax

        mov     ax, BDA_SEGMENT
        mov     es, ax
        test    byte [res_emulated_drive], DRIVE_CLASS_HARD_DISK
        jz      .floppy
        dec     byte [es:BDA_DISK_COUNT]
        jmp     .done
.floppy:
        mov     al, [es:BDA_EQUIPMENT]
        test    al, EQUIPMENT_FLOPPY_COUNT
        jz      .last_floppy
        sub     al, EQUIPMENT_FLOPPY_ONE
        jmp     .store
.last_floppy:
        and     al, ~EQUIPMENT_FLOPPY_PRESENT
.store:
        mov     [es:BDA_EQUIPMENT], al
.done:
        popa
        pop     es
        pop     ds
        pop     eax
        pop     bp
        retf

; ---------------------------------------------------------------------------

        align   2, db 0                         ; a word-aligned stack
res_stack:
        times   PRIVATE_STACK_BYTES db 0
res_stack_top:
resident_end:

RESIDENT_BYTES  equ resident_end - resident_start
RESIDENT_BIAS   equ (resident_start - $$) / PARAGRAPH_BYTES
RESERVED_BYTES  equ RESERVED_KB * 1024
; The bounce buffer follows the copied block in the reserved memory. The
; reserved segment starts on a KB boundary, so a buffer on a 512-byte
; boundary of the block never crosses a 64 KB boundary, which a BIOS that
; moves the sector by DMA could not cross.
BOUNCE_OFFSET   equ (RESIDENT_BYTES + BOUNCE_BYTES - 1) / BOUNCE_BYTES * BOUNCE_BYTES
res_bounce      equ resident_start + BOUNCE_OFFSET
RESIDENT_FOOTPRINT equ BOUNCE_OFFSET + BOUNCE_BYTES
; The block and its bounce buffer must fit the memory the start-up reserves.
        times   -(RESIDENT_FOOTPRINT > RESERVED_BYTES) db 0
