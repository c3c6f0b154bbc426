; STANDIN.SYS: the boot file of the stand-in image, loaded by its boot
; sector in place of the vendor's DOS. It reads the image the way DOS would
; at start-up (boot sector, FAT, root directory, the chains of CONFIG.SYS and
; AUTOEXEC.BAT), shows both files, says that nothing was updated, announces
; the restart in the format of the image's restart tool, waits the seconds
; that the start script's "cycle" line asks for and restarts through INT 19h.
; Every line goes to the screen and to COM1. It only ever reads the disk.
;
; Memory map:
;   0000h:0500h-06FFh  left by the boot sector (unused here)
;   0070h:0000h-       this file: code, texts, variables
;   0000h:7C00h        top of the stack (SS = 0000h), as the boot sector set it
;   1000h:0000h-01FFh  sector buffer
;   1000h:0200h-       the first FAT, at most MAX_FAT_SECTORS sectors
;   2000h:0000h-       the file being shown, at most MAX_SHOWN_BYTES bytes plus
;                      one cluster
;
; Entry: CS = 0070h, IP = 0, DL = the BIOS drive that was booted.

        cpu     386
        bits    16
        org     0

%include "pc.inc"
%include "fat12.inc"

BUFFER_SEGMENT          equ 1000h
SECTOR_BUFFER           equ 0000h
FAT_BUFFER              equ SECTOR_SIZE
MAX_FAT_SECTORS         equ 24
FILE_SEGMENT            equ 2000h
MAX_SHOWN_BYTES         equ 8000h
MAX_CLUSTER_BYTES       equ 8000h

LCR_DLAB                equ 80h         ; the divisor latch in place of data and interrupts
LCR_8N1                 equ 03h
FIFO_ENABLE_AND_CLEAR   equ 07h
MCR_DTR_RTS             equ 03h
UART_DIVISOR_115200     equ 1
UART_WAIT_LIMIT         equ 0FFFFh

BDA_SEGMENT             equ 0040h
BDA_ACTIVE_PAGE         equ 62h         ; 8-bit
BDA_TIMER_TICKS         equ 6Ch         ; 32-bit, 18.2 ticks per second
TEXT_ATTRIBUTE          equ 07h

DEFAULT_RESTART_SECONDS equ 30
; ticks = seconds × 1,193,182 / 65,536 ≈ seconds × 1,165 / 64
TICKS_PER_SECOND_X64    equ 1165

        jmp     main

%define CHS_SECTORS_PER_TRACK   sectors_per_track
%define CHS_HEADS               heads
%include "chs_read.inc"

; Output: every character goes to the screen and, when the port answered
; at start, to COM1.

; in: nothing / out: com1_present set / clobbers: AX, DX
com1_init:
        mov     dx, COM1_BASE + UART_LINE_STATUS
        in      al, dx
        cmp     al, 0FFh                ; nothing decodes the port
        je      .absent
        mov     dx, COM1_BASE + UART_INTERRUPTS
        xor     al, al
        out     dx, al
        mov     dx, COM1_BASE + UART_LINE_CONTROL
        mov     al, LCR_DLAB
        out     dx, al
        mov     dx, COM1_BASE + UART_DATA
        mov     al, UART_DIVISOR_115200
        out     dx, al
        mov     dx, COM1_BASE + UART_INTERRUPTS
        xor     al, al
        out     dx, al
        mov     dx, COM1_BASE + UART_LINE_CONTROL
        mov     al, LCR_8N1
        out     dx, al
        mov     dx, COM1_BASE + UART_FIFO
        mov     al, FIFO_ENABLE_AND_CLEAR
        out     dx, al
        mov     dx, COM1_BASE + UART_MODEM_CONTROL
        mov     al, MCR_DTR_RTS
        out     dx, al
        mov     byte [com1_present], 1
.absent:
        ret

; in: AL = character / out: none / clobbers: nothing
put_char:
        pusha
        push    ax
        mov     ah, BIOS_TELETYPE
        push    es
        push    word BDA_SEGMENT
        pop     es
        mov     bh, [es:BDA_ACTIVE_PAGE]
        pop     es
        mov     bl, TEXT_ATTRIBUTE
        int     BIOS_VIDEO
        pop     bx                      ; BL = the character
        cmp     byte [com1_present], 0
        je      .done
        mov     dx, COM1_BASE + UART_LINE_STATUS
        mov     cx, UART_WAIT_LIMIT
.wait:
        in      al, dx
        test    al, LSR_TRANSMIT_EMPTY
        jnz     .send
        loop    .wait
        jmp     .done                   ; a stuck port must not stop the restart
.send:
        mov     dx, COM1_BASE + UART_DATA
        mov     al, bl
        out     dx, al
.done:
        popa
        ret

; in: DS:SI = NUL-terminated text / out: none / clobbers: nothing
put_text:
        push    ax
        push    si
.next:
        lodsb
        test    al, al
        jz      .done
        call    put_char
        jmp     .next
.done:
        pop     si
        pop     ax
        ret

; in: DS:SI = NUL-terminated text / out: the text and a line break /
; clobbers: nothing
put_line:
        call    put_text
new_line:
        push    ax
        mov     al, 13
        call    put_char
        mov     al, 10
        call    put_char
        pop     ax
        ret

; in: EAX = number / out: its decimal digits / clobbers: nothing
put_decimal:
        pushad
        mov     ebx, 10
        xor     cx, cx
.divide:
        xor     edx, edx
        div     ebx
        push    dx
        inc     cx
        test    eax, eax
        jnz     .divide
.emit:
        pop     ax
        add     al, '0'
        call    put_char
        loop    .emit
        popad
        ret

; in: AL = number / out: two hexadecimal digits and "h" / clobbers: nothing
put_hex_byte:
        push    ax
        push    ax
        shr     al, 4
        call    .digit
        pop     ax
        and     al, 0Fh
        call    .digit
        mov     al, 'h'
        call    put_char
        pop     ax
        ret
.digit:
        add     al, '0'
        cmp     al, '9'
        jbe     .emit
        add     al, 'A' - '9' - 1
.emit:
        jmp     put_char

; Shows the text at FILE_SEGMENT:0000h, CX bytes, one indented screen line
; per text line. A DOS end-of-file mark ends it; other control characters
; show as dots.
; in: CX = length / out: none / clobbers: AX, CX, SI
show_text:
        push    es
        push    word FILE_SEGMENT
        pop     es
        xor     si, si
        mov     byte [at_line_start], 1
.next:
        jcxz    .end
        mov     al, [es:si]
        inc     si
        dec     cx
        cmp     al, 1Ah
        je      .end
        cmp     al, 13
        je      .next
        cmp     al, 10
        jne     .visible
        cmp     byte [at_line_start], 0
        jne     .empty_line
        call    new_line
        mov     byte [at_line_start], 1
        jmp     .next
.empty_line:
        push    si
        mov     si, indent
        call    put_line
        pop     si
        jmp     .next
.visible:
        cmp     byte [at_line_start], 0
        je      .put
        push    si
        mov     si, indent
        call    put_text
        pop     si
        mov     byte [at_line_start], 0
.put:
        cmp     al, ' '
        jae     .printable
        mov     al, '.'
.printable:
        call    put_char
        jmp     .next
.end:
        cmp     byte [at_line_start], 0
        jne     .done
        call    new_line                ; a last line without its line break
.done:
        pop     es
        ret

; Finds a file in the root directory.
; in: SI = 11-character directory name / out: CF clear and AX = first
; cluster, EDX = size; CF set when absent or on a read error (AH = 1 for a
; read error) / clobbers: BX, CX, DI
find_root_entry:
        push    es
        push    word BUFFER_SEGMENT
        pop     es
        mov     ax, [root_sector]
        mov     cx, [root_sectors]
.sector:
        mov     bx, SECTOR_BUFFER
        call    read_sector
        jc      .read_error
        xor     di, di
.entry:
        cmp     byte [es:di + dir_entry.name], DIR_END_MARK
        je      .absent
        cmp     byte [es:di + dir_entry.name], DIR_DELETED_MARK
        je      .skip
        test    byte [es:di + dir_entry.attributes], ATTR_VOLUME_LABEL | ATTR_DIRECTORY
        jnz     .skip
        push    cx
        push    si
        push    di
        mov     cx, 11
        repe    cmpsb
        pop     di
        pop     si
        pop     cx
        je      .found
.skip:
        add     di, DIR_ENTRY_SIZE
        cmp     di, SECTOR_SIZE
        jb      .entry
        inc     ax
        loop    .sector
.absent:
        xor     ah, ah
        stc
        jmp     .done
.read_error:
        mov     ah, 1
        stc
        jmp     .done
.found:
        mov     ax, [es:di + dir_entry.first_cluster]
        mov     edx, [es:di + dir_entry.size]
        clc
.done:
        pop     es
        ret

; Reads the first CX bytes (CX ≤ MAX_SHOWN_BYTES, above 0) of the file
; that starts at cluster AX into FILE_SEGMENT:0000h, following its FAT chain.
; in: AX = first cluster, CX = bytes / out: CF set and SI = message on
; failure / clobbers: AX, BX, CX, DX, DI
read_chain:
        push    es
        push    word FILE_SEGMENT
        pop     es
        xor     bx, bx
.cluster:
        cmp     ax, FIRST_DATA_CLUSTER
        jb      .bad_chain
        cmp     ax, [last_cluster]
        ja      .bad_chain
        ; first sector of cluster n = data start + (n − 2) × sectors per cluster
        push    ax
        sub     ax, FIRST_DATA_CLUSTER
        movzx   dx, byte [sectors_per_cluster]
        mul     dx
        add     ax, [data_sector]
        movzx   di, byte [sectors_per_cluster]
.sector:
        call    read_sector
        jc      .read_error
        inc     ax
        add     bx, SECTOR_SIZE
        dec     di
        jnz     .sector
        pop     ax
        cmp     cx, [cluster_bytes]
        jbe     .complete
        sub     cx, [cluster_bytes]
        call    next_cluster
        cmp     ax, FAT12_END_OF_CHAIN
        jb      .cluster
        mov     si, msg_chain_short
        jmp     .failed
.read_error:
        pop     ax
        mov     si, msg_read_error
        jmp     .failed
.bad_chain:
        mov     si, msg_bad_chain
.failed:
        stc
        jmp     .done
.complete:
        clc
.done:
        pop     es
        ret

; in: AX = cluster (2 to last_cluster) / out: AX = the FAT's entry for it /
; clobbers: nothing
next_cluster:
        push    es
        push    si
        push    word BUFFER_SEGMENT
        pop     es
        ; a FAT12 entry takes 1.5 bytes: entry n starts at byte n + n ÷ 2,
        ; in the low 12 bits of that word for even n, the high 12 for odd n
        mov     si, ax
        shr     si, 1
        add     si, ax
        test    al, 1
        mov     ax, [es:FAT_BUFFER + si]
        jz      .even
        shr     ax, 4
.even:
        and     ax, 0FFFh
        pop     si
        pop     es
        ret

; Finds the file with directory name SI, reads it and shows it under the
; heading DI. Leaves the shown bytes at FILE_SEGMENT:0000h and their count
; in [shown_bytes].
; A file that is absent ends the run here: its name is reported and the
; machine restarts.
; in: SI = 11-character name, DI = heading / out: CF set with SI = message
; on failure / clobbers: AX, BX, CX, DX, SI, DI
show_file:
        push    di
        push    si
        call    find_root_entry
        pop     si
        pop     di
        jnc     .found
        test    ah, ah
        mov     si, msg_read_error
        jnz     .failed
        mov     si, msg_error
        call    put_text
        mov     si, di
        call    put_text
        mov     si, msg_not_found
        call    put_line
        jmp     restart
.found:
        mov     si, di
        call    put_text
        mov     si, msg_comma
        call    put_text
        push    eax
        mov     eax, edx
        call    put_decimal
        pop     eax
        mov     si, msg_bytes
        call    put_line
        mov     word [shown_bytes], 0
        test    edx, edx
        jz      .shown
        mov     cx, MAX_SHOWN_BYTES
        cmp     edx, MAX_SHOWN_BYTES
        jae     .read
        mov     cx, dx
.read:
        mov     [shown_bytes], cx
        call    read_chain
        jc      .failed
        mov     cx, [shown_bytes]
        call    show_text
.shown:
        clc
        ret
.failed:
        stc
        ret

; Looks in the start script for its restart line, "cycle" or "cycle.exe"
; followed by a number of seconds, at the start of a line after blanks.
; in: the script at FILE_SEGMENT:0000h, [shown_bytes] long / out:
; [restart_seconds] set when such a line is found / clobbers: AX, BX, CX, DX, SI, DI
find_restart_seconds:
        push    es
        push    word FILE_SEGMENT
        pop     es
        xor     si, si
        mov     cx, [shown_bytes]
.line:
        call    .skip_blanks
        mov     di, cycle_word
        call    .match_word
        jne     .to_next_line
        mov     di, exe_suffix
        call    .match_word             ; optional
        mov     dx, si
        call    .skip_blanks
        cmp     si, dx
        je      .to_next_line           ; no blank before the number
        xor     ebx, ebx                ; the number so far, kept below 10000h
        xor     dx, dx                  ; digits seen
.digit:
        jcxz    .number_end
        mov     al, [es:si]
        sub     al, '0'
        cmp     al, 9
        ja      .number_end
        inc     si
        dec     cx
        inc     dx
        movzx   eax, al
        imul    ebx, ebx, 10
        add     ebx, eax
        cmp     ebx, 0FFFFh
        jbe     .digit
        mov     ebx, 0FFFFh
        jmp     .digit
.number_end:
        test    dx, dx
        jz      .to_next_line
        mov     [restart_seconds], bx
.to_next_line:
        jcxz    .done
        mov     al, [es:si]
        inc     si
        dec     cx
        cmp     al, 10
        jne     .to_next_line
        jmp     .line
.done:
        pop     es
        ret

; in: ES:SI, CX left / out: SI, CX past spaces and tabs / clobbers: AL
.skip_blanks:
        jcxz    .skipped
        mov     al, [es:si]
        cmp     al, ' '
        je      .blank
        cmp     al, 9
        jne     .skipped
.blank:
        inc     si
        dec     cx
        jmp     .skip_blanks
.skipped:
        ret

; Compares, ignoring case, the text at ES:SI with the NUL-terminated
; lower-case word at DS:DI; on a match moves SI and CX past it.
; in: ES:SI, CX left, DS:DI / out: ZF set on a match / clobbers: AX, DI
.match_word:
        push    si
        push    cx
.match_char:
        mov     ah, [di]
        test    ah, ah
        jz      .matched
        jcxz    .mismatch
        mov     al, [es:si]
        or      al, 20h                 ; lower case; digits and '.' keep their value
        cmp     al, ah
        jne     .mismatch
        inc     si
        dec     cx
        inc     di
        jmp     .match_char
.matched:
        add     sp, 4                   ; keep the advanced SI and CX
        xor     ax, ax                  ; ZF set
        ret
.mismatch:
        pop     cx
        pop     si
        or      ah, 1                   ; ZF clear
        ret

main:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, BOOT_SECTOR_ADDRESS
        sti
        cld
        push    cs
        pop     ds
        mov     [boot_drive], dl
        call    com1_init

        mov     si, msg_banner
        call    put_line
        mov     si, msg_banner_2
        call    put_line

        ; the parameter block, from the disk as DOS reads it
        push    word BUFFER_SEGMENT
        pop     es
        mov     word [sectors_per_track], 18
        mov     word [heads], 2
        xor     ax, ax
        mov     bx, SECTOR_BUFFER
        call    read_sector
        mov     si, msg_read_error
        jc      fatal
        mov     si, msg_bad_boot_sector
        cmp     word [es:SECTOR_BUFFER + SECTOR_SIZE - 2], BOOT_SIGNATURE
        jne     fatal
        cmp     word [es:SECTOR_BUFFER + BootSector.BytesPerSector], SECTOR_SIZE
        jne     fatal
        mov     al, [es:SECTOR_BUFFER + BootSector.SectorsPerCluster]
        test    al, al
        jz      fatal
        mov     [sectors_per_cluster], al
        movzx   ax, al
        shl     ax, 9                   ; × 512 bytes per sector
        jz      fatal
        cmp     ax, MAX_CLUSTER_BYTES
        ja      fatal
        mov     [cluster_bytes], ax
        mov     ax, [es:SECTOR_BUFFER + BootSector.SectorsPerTrack]
        test    ax, ax
        jz      fatal
        mov     [sectors_per_track], ax
        mov     ax, [es:SECTOR_BUFFER + BootSector.Heads]
        test    ax, ax
        jz      fatal
        mov     [heads], ax
        mov     ax, [es:SECTOR_BUFFER + BootSector.TotalSectors]
        test    ax, ax
        jz      fatal                   ; a floppy always has the 16-bit count
        mov     [total_sectors], ax
        mov     ax, [es:SECTOR_BUFFER + BootSector.SectorsPerFat]
        test    ax, ax
        jz      fatal
        cmp     ax, MAX_FAT_SECTORS
        ja      fatal
        mov     [fat_sectors], ax
        mov     ax, [es:SECTOR_BUFFER + BootSector.ReservedSectors]
        mov     [fat_sector], ax
        ; root directory = reserved + FATs × sectors per FAT
        movzx   ax, byte [es:SECTOR_BUFFER + BootSector.FatCount]
        test    ax, ax
        jz      fatal
        mul     word [fat_sectors]
        add     ax, [fat_sector]
        mov     [root_sector], ax
        ; root sectors = ceiling(entries × 32 / 512) = ceiling(entries / 16)
        mov     ax, [es:SECTOR_BUFFER + BootSector.RootEntries]
        add     ax, SECTOR_SIZE / DIR_ENTRY_SIZE - 1
        shr     ax, 4
        jz      fatal
        mov     [root_sectors], ax
        add     ax, [root_sector]
        mov     [data_sector], ax
        ; clusters = (sectors − data start) ÷ sectors per cluster
        mov     ax, [total_sectors]
        sub     ax, [data_sector]
        jbe     fatal
        xor     dx, dx
        movzx   bx, byte [sectors_per_cluster]
        div     bx
        mov     si, msg_not_fat12
        cmp     ax, FAT12_MAX_CLUSTERS
        ja      fatal
        inc     ax                      ; clusters are numbered from 2
        mov     [last_cluster], ax

        mov     si, msg_drive
        call    put_text
        mov     al, [boot_drive]
        call    put_hex_byte
        mov     si, msg_colon
        call    put_text
        movzx   eax, word [total_sectors]
        call    put_decimal
        mov     si, msg_geometry
        call    put_text
        movzx   eax, word [root_sector]
        call    put_decimal
        mov     si, msg_data_at
        call    put_text
        movzx   eax, word [data_sector]
        call    put_decimal
        mov     al, '.'
        call    put_char
        call    new_line

        ; the first FAT, which DOS keeps to follow the chains
        mov     ax, [fat_sector]
        mov     cx, [fat_sectors]
        mov     bx, FAT_BUFFER
.fat:
        call    read_sector
        mov     si, msg_read_error
        jc      fatal
        inc     ax
        add     bx, SECTOR_SIZE
        loop    .fat

        mov     si, name_config
        mov     di, msg_config
        call    show_file
        jc      fatal
        mov     si, name_autoexec
        mov     di, msg_autoexec
        call    show_file
        jc      fatal
        call    find_restart_seconds

        mov     si, msg_nothing_run
        call    put_line
        jmp     restart

; in: SI = message / out: does not return
fatal:
        mov     sp, BOOT_SECTOR_ADDRESS
        push    si
        mov     si, msg_error
        call    put_text
        pop     si
        call    put_line

; Announces the restart as the image's restart tool would, waits and
; restarts through the BIOS bootstrap, which a floppy emulator below us
; takes as its cue to unhook itself.
restart:
        mov     sp, BOOT_SECTOR_ADDRESS
        mov     si, msg_restart_1
        call    put_text
        movzx   eax, word [restart_seconds]
        call    put_decimal
        mov     si, msg_restart_2
        call    put_text
        cmp     word [restart_seconds], 1
        je      .singular
        mov     al, 's'
        call    put_char
.singular:
        mov     si, msg_restart_3
        call    put_line

        ; ticks to wait = ceiling(seconds × 1,165 / 64); counting changes of
        ; the tick count rather than subtracting survives its midnight reset
        movzx   eax, word [restart_seconds]
        imul    eax, eax, TICKS_PER_SECOND_X64
        add     eax, 63
        shr     eax, 6
        mov     ecx, eax
        push    word BDA_SEGMENT
        pop     es
        mov     bx, [es:BDA_TIMER_TICKS]
.wait:
        jecxz   .restart
        sti
        hlt
        mov     ax, [es:BDA_TIMER_TICKS]
        cmp     ax, bx
        je      .wait
        mov     bx, ax
        dec     ecx
        jmp     .wait
.restart:
        int     BIOS_BOOTSTRAP

msg_banner      db      "Stand-in boot program: this image does not hold the vendor's DOS,", 0
msg_banner_2    db      "so this program stands in for it. It shows the start files and runs nothing.", 0
msg_drive       db      "Drive ", 0
msg_geometry    db      " sectors of 512 bytes, FAT12.", 13, 10, "Root directory at sector ", 0
msg_data_at     db      ", data from sector ", 0
msg_config      db      "CONFIG.SYS", 0
msg_autoexec    db      "AUTOEXEC.BAT", 0
msg_comma       db      ", ", 0
msg_colon       db      ": ", 0
msg_bytes       db      " bytes:", 0
msg_not_found   db      " is not in the root directory.", 0
msg_nothing_run db      "No firmware update was run: the vendor's DOS and tools are not in this image.", 0
msg_error       db      "Stand-in boot program error: ", 0
msg_read_error  db      "a disk read failed.", 0
msg_bad_boot_sector db  "the boot sector's parameter block is not one of a 512-byte FAT floppy.", 0
msg_not_fat12   db      "the volume is not FAT12.", 0
msg_bad_chain   db      "a FAT chain leaves the volume.", 0
msg_chain_short db      "a FAT chain ends before its file does.", 0
msg_restart_1   db      "The system will restart after ", 0
msg_restart_2   db      " second", 0
msg_restart_3   db      "....", 0
indent          db      "  ", 0
cycle_word      db      "cycle", 0
exe_suffix      db      ".exe", 0
name_config     db      "CONFIG  SYS"
name_autoexec   db      "AUTOEXECBAT"

boot_drive          db  0
com1_present        db  0
at_line_start       db  0
sectors_per_cluster db  0
cluster_bytes       dw  0
sectors_per_track   dw  0
heads               dw  0
total_sectors       dw  0
fat_sector          dw  0
fat_sectors         dw  0
root_sector         dw  0
root_sectors        dw  0
data_sector         dw  0
last_cluster        dw  0
shown_bytes         dw  0
restart_seconds     dw  DEFAULT_RESTART_SECONDS
