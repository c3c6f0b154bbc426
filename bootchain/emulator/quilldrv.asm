; quilldrv.asm - QuillDrv.bin, the floppy emulator: it checks the DOS image
; that lies as one run of sectors on the host disk, reserves memory for its
; resident disk service, installs it and boots the image's boot sector.
;
; Memory while the start-up runs (the loader put the file at 3000h:0000h):
;   3000:0000  patch header, message slots, ChecksumLength (header.asm)
;   3000:2F00  entry code, then the start-up program
;   3000:....  the resident block (resident.asm), filled in place, then
;              copied to the reserved area
;   3000:....  constant strings and variables
;   3000:heap  sector buffers, handed out upward by allocate
;   3000:FFFE  stack, as the loader left it, growing down
; After the start-up:
;   R:0000     the resident block, RESERVED_KB KB below the old top of memory
;   0000:7C00  the image's boot sector, entered with DL = emulated drive
;   0000:7C00  downward: the stack the boot sector finds

        bits    16
        cpu     386
        org     0
; The build reads RESIDENT_BYTES out of this to report the resident block's size.
        [map symbols quilldrv.map]

%include "patch_header.inc"
%include "pc.inc"
%include "fat_boot_sector.inc"
%include "bios.inc"
%include "header.asm"

        PIN_AT  QUILLDRV_ENTRY_OFFSET
entry:
        call    startup
.stopped:
        sti
        hlt
        jmp     .stopped

HEAP_LIMIT              equ 0F000h      ; the stack keeps the 4 KB above it
MAX_CYLINDERS           equ 0FFFFh      ; what the parameter table's word holds

; startup: from the loader's hand-over to the image's boot sector.
; in: CS = 3000h, the file at offset 0 / does not return
startup:
        push    cs
        pop     ds
        push    cs
        pop     es
        cld

        ; 1. Slots, and the graphics mode that bitmap messages are drawn in.
        call    fill_slot_table
        cmp     byte [QuillDrvHeader.MessageMode], MESSAGE_MODE_TEXT
        je      .buffer
        mov     ax, (VIDEO_SET_MODE << 8) | VIDEO_MODE_640x480x2
        int     10h

.buffer:
        ; 2. A buffer for one sector of SectorSize bytes.
        mov     cx, [QuillDrvHeader.SectorSize]
        call    allocate
        mov     si, failure_no_buffer
        jc      start_failure
        mov     [boot_sector], di

        ; 3. The image's first sector.
        mov     bx, di
        mov     si, PatchHeader.FirstSector
        mov     dl, [PatchHeader.BiosDrive]
        mov     cx, 1
        call    disk_read
        mov     si, failure_no_read
        jc      start_failure

        ; 4. Its checksum.
        mov     si, [boot_sector]
        mov     cx, [QuillDrvHeader.ChecksumLength]
        call    crc32
        cmp     eax, [QuillDrvHeader.ImageChecksum]
        jne     image_damaged

        ; 5. A floppy image or a hard-disk image.
        mov     cx, [QuillDrvHeader.SectorSize]
        call    is_boot_sector
        jnc     .kind_known
        call    is_partition_table
        mov     si, failure_no_image
        jc      start_failure
        mov     byte [image_drive], FIRST_HARD_DISK
        mov     word [drive_name], drive_name_hard_disk
.kind_known:

        ; 6. The start messages.
        mov     si, [drive_name]
        xor     bx, bx
        call    show_line
        call    end_line
        inc     bx
        cmp     byte [QuillDrvHeader.MessageMode], MESSAGE_MODE_TEXT
        je      .second_line
        xor     si, si                          ; glyphs take no argument
.second_line:
        call    show_line
        call    end_line
        inc     bx
        xor     si, si
        call    show_line
        call    end_line

        ; 7. Room for the resident block.
        call    reserve_memory
        mov     si, failure_no_memory
        jc      start_failure
        mov     [reserved_segment], ax

        ; 8. The resident block, filled in and copied there.
        call    prepare_resident

        ; 9. Its install routine hooks the interrupts.
        mov     ax, [reserved_segment]
        sub     ax, RESIDENT_BIAS
        mov     [install_entry + 2], ax
        push    ds
        mov     ds, ax
        call    far [cs:install_entry]
        pop     ds

        ; 10. The image's boot sector to 0000h:7C00h.
        xor     ax, ax
        mov     es, ax
        mov     di, BOOT_SECTOR_ADDRESS
        mov     si, [boot_sector]
        mov     cx, [QuillDrvHeader.SectorSize]
        rep     movsb

        ; 11. Into it, with the emulated drive in DL.
        mov     dl, [image_drive]
        xor     dh, dh
        FLAT_SEGMENTS BOOT_SECTOR_ADDRESS
        jmp     0000h:BOOT_SECTOR_ADDRESS

; allocate: the bump allocator of the start-up's buffers.
; in: CX = bytes / out: DI = the buffer; CF set when it would reach the stack
; clobbers: AX
allocate:
        mov     di, [heap_next]
        mov     ax, di
        add     ax, cx
        jc      .full
        cmp     ax, HEAP_LIMIT
        ja      .full
        mov     [heap_next], ax
        clc
        ret
.full:
        stc
        ret

; prepare_resident: fill the resident block's data fields from the host
; drive, the header and the image's first sector, then copy the block to
; the reserved segment. Ends in a start failure when the host drive's
; parameters or the image's first sector cannot be had again.
; clobbers: all but DS, SS, SP
prepare_resident:
        ; Host drive parameters: B = its bytes per sector.
        mov     dl, [PatchHeader.BiosDrive]
        mov     si, host_drive_params
        call    host_parameters
        mov     si, failure_no_parameters
        jc      start_failure
        mov     cx, [host_drive_params + drive_params.bytes_per_sector]
        test    cx, cx
        jz      start_failure

        ; The image's first sector again, into a buffer of B bytes.
        call    allocate
        mov     si, failure_no_buffer
        jc      start_failure
        mov     [host_sector], di
        push    cs
        pop     es
        mov     bx, di
        mov     si, PatchHeader.FirstSector
        mov     dl, [PatchHeader.BiosDrive]
        mov     cx, 1
        call    disk_read
        mov     si, failure_no_reread
        jc      start_failure

        ; N = LastSector - FirstSector + 1 image sectors, K = N x B / 1024 KB.
        mov     eax, [PatchHeader.LastSector]
        mov     edx, [PatchHeader.LastSector + 4]
        sub     eax, [PatchHeader.FirstSector]
        sbb     edx, [PatchHeader.FirstSector + 4]
        add     eax, 1
        adc     edx, 0
        mov     [res_image_sectors], eax
        mov     [res_image_sectors + 4], edx
        movzx   ebx, word [host_drive_params + drive_params.bytes_per_sector]
        mov     ecx, edx
        mul     ebx                             ; EDX:EAX = low half x B
        mov     [image_kb], eax
        mov     edi, edx
        mov     eax, ecx
        mul     ebx                             ; high half x B (its overflow is dropped)
        add     eax, edi
        mov     edx, [image_kb]
        shrd    edx, eax, 10
        shr     eax, 10
        mov     [image_kb], edx
        mov     [image_kb + 4], eax

        ; Geometry: known floppy sizes, then the boot sector or the
        ; partition table, then the generic rule.
        cmp     byte [image_drive], FIRST_HARD_DISK
        je      .hard_disk
        call    geometry_from_size
        jnc     .geometry_known
        mov     byte [res_floppy_type], OTHER_FLOPPY_TYPE
        mov     byte [res_media_type], OTHER_FLOPPY_TYPE
        jmp     .from_boot_sector
.hard_disk:
        mov     si, [host_sector]
        call    is_partition_table
        jc      .from_boot_sector
        call    geometry_from_partition_table
        jnc     .geometry_known
        jmp     .generic
.from_boot_sector:
        mov     si, [host_sector]
        mov     cx, [host_drive_params + drive_params.bytes_per_sector]
        call    geometry_from_boot_sector
        jnc     .geometry_known
.generic:
        call    geometry_generic
.geometry_known:

        ; C = N / (H x S), at most MAX_CYLINDERS.
        movzx   eax, byte [geo_heads]
        movzx   ecx, byte [geo_sectors]
        mul     ecx
        mov     ecx, eax                        ; ECX = H x S
        mov     eax, MAX_CYLINDERS
        mov     edx, [res_image_sectors + 4]
        cmp     edx, ecx
        jae     .cylinders                      ; the quotient would not fit 32 bits
        mov     eax, [res_image_sectors]
        div     ecx
        cmp     eax, MAX_CYLINDERS
        jbe     .cylinders
        mov     eax, MAX_CYLINDERS
.cylinders:
        mov     bl, [geo_heads]
        mov     bh, [geo_sectors]
        mov     [res_params + param_table.cylinders], ax
        mov     [res_params + param_table.phys_cylinders], ax
        dec     ax
        mov     [res_params + param_table.landing_zone], ax
        mov     [res_params + param_table.heads], bl
        mov     [res_params + param_table.phys_heads], bl
        mov     [res_params + param_table.sectors], bh
        mov     [res_params + param_table.phys_sectors], bh
        mov     byte [res_params + param_table.signature], PARAM_TABLE_SIGNATURE
        mov     word [res_params + param_table.precomp], PARAM_NO_PRECOMP
        mov     byte [res_params + param_table.reserved], 0
        mov     byte [res_params + param_table.control], CONTROL_DEFAULT
        mov     byte [res_params + param_table.checksum], 0

        mov     al, [image_drive]
        mov     [res_emulated_drive], al
        mov     al, [PatchHeader.BiosDrive]
        mov     [res_host_drive], al
        mov     eax, [PatchHeader.FirstSector]
        mov     [res_image_start], eax
        mov     eax, [PatchHeader.FirstSector + 4]
        mov     [res_image_start + 4], eax
        mov     byte [res_last_status], STATUS_OK

        mov     es, [reserved_segment]
        xor     di, di
        mov     si, resident_start
        mov     cx, RESIDENT_BYTES
        rep     movsb
        ret

%include "messages.asm"
%include "disk.asm"
%include "image.asm"
%include "memory.asm"
%include "restart.inc"
%include "resident.asm"

; ---------------------------------------------------------------------------
; Constant strings and variables of the start-up.

drive_name_floppy       db "A:", 0
drive_name_hard_disk    db "C:", 0
failure_no_buffer       db "1", 0
failure_no_read         db "2", 0
failure_no_image        db "3", 0
failure_no_memory       db "4", 0
failure_no_parameters   db "5", 0       ; the host drive's parameters cannot be had
failure_no_reread       db "6", 0       ; the image's first sector cannot be read again
line_break              db LINE_FEED, 0

image_drive             db FIRST_FLOPPY
drive_name              dw drive_name_floppy
slot_table              times MESSAGE_SLOT_COUNT dw 0
pixel_row               dw 0
format_buffer           times FORMAT_BUFFER_BYTES db 0
boot_sector             dw 0            ; the first sector, SectorSize bytes
host_sector             dw 0            ; the same again, host sector size
host_drive_params       times DRIVE_PARAMS_LONG db 0
reserved_segment        dw 0
install_entry           dw res_install, 0
image_kb                dq 0
geo_heads               db 0
geo_sectors             db 0
disk_drive              db 0
disk_count              db 0
chs_sectors             dd 0
chs_heads               dd 0
chs_cylinders           dd 0
chs_address_sector      db 0
chs_address_head        db 0
chs_address_cylinder    dw 0
heap_next               dw heap_start

        align   PARAGRAPH_BYTES, db 0
heap_start:
