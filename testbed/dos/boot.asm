; Boot sector of the stand-in image. The image builder keeps the code of
; this sector and writes its own parameter block over 03h-3Dh, so the values
; below only make the assembled file a valid boot sector by itself.
;
; Like a DOS boot sector it expects its boot file as the first root
; directory entry, stored contiguously, and loads it whole.
;
; Memory map (segment 0000h):
;   0500h-06FFh   first sector of the root directory
;   0700h-7BFFh   the boot file STANDIN.SYS (segment 0070h, at most 58 sectors)
;   7C00h-7DFFh   this sector; the stack grows down from 7C00h
;
; Entry: CS:IP = 0000h:7C00h, DL = BIOS drive we were booted from.
; Exit to the boot file: CS:IP = 0070h:0000h, DL = that drive.

        cpu     386
        bits    16
%include "pc.inc"
%include "fat12.inc"

        org     BOOT_SECTOR_ADDRESS

ROOT_SECTOR_BUFFER      equ 0500h
LOAD_ADDRESS            equ STANDIN_LOAD_SEGMENT * 16
MAX_BOOT_FILE_SECTORS   equ (BOOT_SECTOR_ADDRESS - LOAD_ADDRESS) / SECTOR_SIZE
BPB                     equ BOOT_SECTOR_ADDRESS
%define CHS_SECTORS_PER_TRACK   BPB + BootSector.SectorsPerTrack
%define CHS_HEADS               BPB + BootSector.Heads

        jmp     short start
        nop
        db      "MSDOS5.0"
        dw      SECTOR_SIZE             ; bytes per sector
        db      1                       ; sectors per cluster
        dw      1                       ; reserved sectors
        db      2                       ; FATs
        dw      224                     ; root directory entries
        dw      2880                    ; sectors
        db      0F0h                    ; media descriptor
        dw      9                       ; sectors per FAT
        dw      18                      ; sectors per track
        dw      2                       ; heads
        dd      0                       ; hidden sectors
        dd      0                       ; 32-bit sector count
        db      0                       ; drive number
        db      0
        db      29h                     ; extended boot signature
        dd      0                       ; volume serial number
        db      "NO NAME    "
        db      "FAT12   "

        times BOOT_CODE_OFFSET-($-$$) db 0
start:
        FLAT_SEGMENTS BOOT_SECTOR_ADDRESS
        cld
        mov     [boot_drive], dl

        ; root directory sector = reserved + FATs × sectors per FAT
        mov     al, [BPB + BootSector.FatCount]
        cbw
        mul     word [BPB + BootSector.SectorsPerFat]
        add     ax, [BPB + BootSector.ReservedSectors]
        mov     [root_sector], ax
        mov     bx, ROOT_SECTOR_BUFFER
        call    read_or_fail

        mov     si, boot_file_name
        mov     di, ROOT_SECTOR_BUFFER + dir_entry.name
        mov     cx, 11
        repe    cmpsb
        jne     no_boot_file

        ; sectors to load = ceiling(size / 512); the file is at most 58
        ; sectors, so only the low word of its size matters once the high
        ; word is known to be zero
        cmp     word [ROOT_SECTOR_BUFFER + dir_entry.size + 2], 0
        jne     no_boot_file
        mov     ax, [ROOT_SECTOR_BUFFER + dir_entry.size]
        add     ax, SECTOR_SIZE - 1
        jc      no_boot_file
        shr     ax, 9
        jz      no_boot_file
        cmp     ax, MAX_BOOT_FILE_SECTORS
        ja      no_boot_file
        mov     [sectors_left], ax

        ; first data sector = root directory sector + ceiling(entries × 32 / 512)
        mov     ax, [BPB + BootSector.RootEntries]
        add     ax, SECTOR_SIZE / DIR_ENTRY_SIZE - 1
        shr     ax, 4                   ; ÷ 16 entries per 512-byte sector
        add     ax, [root_sector]
        ; file's first sector = first data sector + (cluster − 2) × sectors per cluster
        mov     cx, ax
        mov     ax, [ROOT_SECTOR_BUFFER + dir_entry.first_cluster]
        sub     ax, FIRST_DATA_CLUSTER
        jb      no_boot_file
        movzx   dx, byte [BPB + BootSector.SectorsPerCluster]
        mul     dx
        add     ax, cx

        mov     bx, LOAD_ADDRESS
.load:
        call    read_or_fail
        inc     ax
        add     bx, SECTOR_SIZE
        dec     word [sectors_left]
        jnz     .load

        mov     dl, [boot_drive]
        jmp     STANDIN_LOAD_SEGMENT:0

no_boot_file:
        mov     si, msg_no_boot_file
        jmp     fail

; in: AX = sector number, ES:BX = buffer / out: sector read, or no return /
; clobbers: nothing
read_or_fail:
        call    read_sector
        jc      .failed
        ret
.failed:
        mov     si, msg_disk_error
        jmp     fail

%include "chs_sector.inc"

; in: SI = NUL-terminated message / out: none, restarts after a key
fail:
        mov     ah, BIOS_TELETYPE
        mov     bx, 0007h
.next:
        lodsb
        test    al, al
        jz      .wait
        int     BIOS_VIDEO
        jmp     .next
.wait:
        xor     ah, ah
        int     BIOS_KEYBOARD
        int     BIOS_BOOTSTRAP

boot_file_name          db      "STANDIN SYS"
msg_no_boot_file        db      "Stand-in boot sector: STANDIN.SYS is not the first file.", 13, 10
                        db      "Press a key to restart.", 0
msg_disk_error          db      "Stand-in boot sector: disk read error. Press a key to restart.", 0

boot_drive              db      0
root_sector             dw      0
sectors_left            dw      0

        times BOOT_SIGNATURE_OFFSET-($-$$) db 0
        dw      BOOT_SIGNATURE
