; STANDIN.SYS: the boot file of the stand-in image, loaded by its boot
; sector in place of the vendor's DOS. It reads the image the way DOS would
; at start-up (boot sector, FAT, root directory, the chains of CONFIG.SYS and
; AUTOEXEC.BAT), shows both files, says that nothing was updated, announces
; the restart in the format of the image's restart tool, waits the seconds
; that the start script's "cycle" line asks for and restarts through INT 19h.
; Every line goes to the screen and to COM1.
;
; When a test has chosen an exit code for the firmware tool (QEMU's fw_cfg,
; standin_exit.inc), it records that code on the disk as the start script
; does the tool's: A:\QBSTART.TXT, then A:\QBRESULT.TXT, written through
; INT 13h as DOS writes a file (the data, both FATs, the root directory
; entry), and nothing at all when a result is there already. Without a
; chosen code it writes nothing. It never writes the boot sector.
;
; Memory map:
;   0000h:0500h-06FFh  left by the boot sector (unused here)
;   0070h:0000h-       this file: code, texts, variables
;   0000h:7C00h        top of the stack (SS = 0000h), as the boot sector set it
;   1000h:0000h-01FFh  sector buffer
;   1000h:0200h-       the first FAT, at most MAX_FAT_SECTORS sectors; a file
;                      written changes it here and it goes to every FAT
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

; QEMU's firmware configuration device: an item is chosen by its number
; and read a byte at a time; its file directory is a big-endian count and
; then entries of a big-endian size and item number, two unused bytes and
; a NUL-padded name.
FW_CFG_SELECTOR         equ 510h        ; 16-bit, the item to read
FW_CFG_DATA             equ 511h        ; 8-bit, the item's next byte
FW_CFG_SIGNATURE        equ 0000h       ; item: "QEMU"
FW_CFG_FILE_DIR         equ 0019h       ; item: the directory of named files
FW_CFG_NAME_BYTES       equ 56
FW_CFG_MAX_FILES        equ 1000h       ; more is no directory of this device
EFLAGS_ID               equ 1 << 21     ; changeable when the processor has CPUID
CPUID_HYPERVISOR        equ 1 << 31     ; leaf 1, ECX: running under a hypervisor

BIOS_TIME               equ 1Ah
BIOS_TIME_READ_CLOCK    equ 02h         ; CH hours, CL minutes, DH seconds (BCD)
BIOS_TIME_READ_DATE     equ 04h         ; CH century, CL year, DH month, DL day (BCD)
FAT_FIRST_YEAR          equ 1980        ; a directory date counts years from it
FAT_LAST_YEAR           equ 2107
; 2000-01-01 00:00, the image builder's stamp: (2000 − 1980) × 512 + 1 × 32 + 1
FALLBACK_DATE           equ (2000 - FAT_FIRST_YEAR) * 512 + 32 + 1

DEFAULT_RESTART_SECONDS equ 30
; ticks = seconds × 1,193,182 / 65,536 ≈ seconds × 1,165 / 64
TICKS_PER_SECOND_X64    equ 1165

        jmp     main

%define CHS_SECTORS_PER_TRACK   sectors_per_track
%define CHS_HEADS               heads
%define CHS_WRITE
%include "chs_sector.inc"
%include "standin_exit.inc"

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

; Looks through the root directory for the entry named SI, noting on the
; way the first entry that a new file could take.
; in: SI = 11-character directory name / out: CF set on a read error;
; otherwise [match_sector] = the sector of that entry (0: there is none)
; with DI = its offset, that sector at BUFFER_SEGMENT:SECTOR_BUFFER, and
; [free_sector], [free_offset] = the first free entry before it, or
; anywhere when there is no match (sector 0: none) / clobbers: AX, BX, CX, DI
scan_root:
        push    es
        push    word BUFFER_SEGMENT
        pop     es
        xor     ax, ax
        mov     [match_sector], ax
        mov     [free_sector], ax
        mov     ax, [root_sector]
        mov     cx, [root_sectors]
.sector:
        mov     bx, SECTOR_BUFFER
        call    read_sector
        jc      .done
        xor     di, di
.entry:
        mov     bl, [es:di + dir_entry.name]
        cmp     bl, DIR_END_MARK
        je      .end_mark
        cmp     bl, DIR_DELETED_MARK
        je      .free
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
        jne     .skip
        mov     [match_sector], ax
        jmp     .searched
.free:
        call    .note_free
.skip:
        add     di, DIR_ENTRY_SIZE
        cmp     di, SECTOR_SIZE
        jb      .entry
        inc     ax
        loop    .sector
        jmp     .searched
.end_mark:
        call    .note_free              ; no entries follow it
.searched:
        clc
.done:
        pop     es
        ret

; in: AX = sector, DI = entry / out: the entry noted if it is the first
; free one / clobbers: nothing
.note_free:
        cmp     word [free_sector], 0
        jne     .noted
        mov     [free_sector], ax
        mov     [free_offset], di
.noted:
        ret

; Finds a file in the root directory.
; in: SI = 11-character directory name / out: CF clear and AX = first
; cluster, EDX = size; CF set when absent or on a read error (AH = 1 for a
; read error) / clobbers: BX, CX, DI
find_root_entry:
        call    scan_root
        mov     ah, 1
        jc      .failed
        cmp     word [match_sector], 0
        je      .absent
        push    es
        push    word BUFFER_SEGMENT
        pop     es
        mov     ax, [es:di + dir_entry.first_cluster]
        mov     edx, [es:di + dir_entry.size]
        pop     es
        clc
        ret
.absent:
        xor     ah, ah
.failed:
        stc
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

; in: AX = cluster (2 to last_cluster), DX = its new FAT entry (12 bits) /
; out: the entry changed in the FAT buffer / clobbers: nothing
set_fat_entry:
        push    es
        push    si
        push    bx
        push    dx
        push    word BUFFER_SEGMENT
        pop     es
        ; entry n: the low 12 bits of the word at n + n ÷ 2 for even n, the high 12 for odd n
        mov     si, ax
        shr     si, 1
        add     si, ax
        and     dx, 0FFFh
        mov     bx, [es:FAT_BUFFER + si]
        test    al, 1
        jz      .even
        and     bx, 000Fh
        shl     dx, 4
        jmp     .store
.even:
        and     bx, 0F000h
.store:
        or      bx, dx
        mov     [es:FAT_BUFFER + si], bx
        pop     dx
        pop     bx
        pop     si
        pop     es
        ret

; Frees the chain that starts at cluster AX, as DOS frees the clusters of
; a file it replaces. A chain that leaves the volume ends there, and one
; that loops ends after as many links as the volume has clusters.
; in: AX = first cluster (below 2: an empty file) / clobbers: AX, BX, CX, DX
free_chain:
        mov     cx, [last_cluster]
.link:
        cmp     ax, FIRST_DATA_CLUSTER
        jb      .done
        cmp     ax, [last_cluster]
        ja      .done
        mov     bx, ax
        call    next_cluster
        xchg    ax, bx                  ; AX = this cluster, BX = the next
        mov     dx, FAT12_FREE
        call    set_fat_entry
        mov     ax, bx
        loop    .link
.done:
        ret

; Takes the lowest free cluster, as DOS does, and ends its chain there.
; in: nothing / out: CF clear and AX = the cluster; CF set when none is
; free / clobbers: BX, DX
allocate_cluster:
        mov     bx, FIRST_DATA_CLUSTER
.try:
        cmp     bx, [last_cluster]
        ja      .full
        mov     ax, bx
        call    next_cluster
        cmp     ax, FAT12_FREE
        je      .found
        inc     bx
        jmp     .try
.found:
        mov     ax, bx
        mov     dx, FAT12_END_MARK
        call    set_fat_entry
        clc
        ret
.full:
        stc
        ret

; Writes the FAT buffer over every FAT of the volume, as DOS keeps its
; copies equal.
; in: nothing / out: CF set on a write error / clobbers: AX, BX, CX, DX
write_fats:
        push    es
        push    word BUFFER_SEGMENT
        pop     es
        mov     ax, [fat_sector]
        movzx   dx, byte [fat_count]
.copy:
        mov     cx, [fat_sectors]
        mov     bx, FAT_BUFFER
.sector:
        call    write_sector
        jc      .done
        inc     ax
        add     bx, SECTOR_SIZE
        loop    .sector
        dec     dx
        jnz     .copy
        clc
.done:
        pop     es
        ret

; in: AL = two BCD digits / out: AL = their value / clobbers: AH
bcd_to_binary:
        push    cx
        mov     cl, al
        shr     al, 4
        mov     ch, 10
        mul     ch                      ; AX = tens × 10
        and     cl, 0Fh
        add     al, cl
        pop     cx
        ret

; The clock's date and time in the directory's form, as DOS stamps a file
; it writes; 2000-01-01 00:00 when the clock gives none DOS could store.
; in: nothing / out: AX = time (hours × 2048 + minutes × 32 + seconds ÷ 2),
; DX = date ((year − 1980) × 512 + month × 32 + day) / clobbers: BX, CX
dos_time_stamp:
        mov     ah, BIOS_TIME_READ_DATE
        int     BIOS_TIME
        jc      .no_clock
        ; year = century × 100 + year of the century
        mov     al, ch
        call    bcd_to_binary
        mov     bl, 100
        mul     bl
        mov     bx, ax
        mov     al, cl
        call    bcd_to_binary
        xor     ah, ah
        add     bx, ax
        sub     bx, FAT_FIRST_YEAR
        jb      .no_clock
        cmp     bx, FAT_LAST_YEAR - FAT_FIRST_YEAR
        ja      .no_clock
        shl     bx, 9
        mov     al, dh
        call    bcd_to_binary
        xor     ah, ah
        shl     ax, 5
        or      bx, ax
        mov     al, dl
        call    bcd_to_binary
        or      bl, al
        push    bx
        mov     ah, BIOS_TIME_READ_CLOCK
        int     BIOS_TIME
        pop     dx                      ; the date
        jc      .no_clock
        mov     al, ch
        call    bcd_to_binary
        movzx   bx, al
        shl     bx, 11
        mov     al, cl
        call    bcd_to_binary
        xor     ah, ah
        shl     ax, 5
        or      bx, ax
        mov     al, dh
        call    bcd_to_binary
        shr     al, 1
        xor     ah, ah
        or      ax, bx
        ret
.no_clock:
        xor     ax, ax
        mov     dx, FALLBACK_DATE
        ret

; Writes a file of CX bytes (1 to 512) from DS:DI into the root directory
; under the name SI, as DOS writes a file it creates or replaces: a file
; of that name gives up its clusters and keeps its entry, the data go to
; the lowest free cluster, then both FATs, then the entry, last.
; in: SI = 11-character name, DI = data, CX = length / out: CF set with
; SI = message on failure / clobbers: AX, BX, CX, DX, DI
write_root_file:
        push    es
        mov     [write_data], di
        mov     [write_length], cx
        call    scan_root
        jc      .read_error
        push    word BUFFER_SEGMENT
        pop     es
        mov     ax, [match_sector]
        test    ax, ax
        jz      .new_entry
        mov     [entry_sector], ax
        mov     [entry_offset], di
        mov     ax, [es:di + dir_entry.first_cluster]
        call    free_chain
        jmp     .allocate
.new_entry:
        mov     ax, [free_sector]
        test    ax, ax
        jz      .directory_full
        mov     [entry_sector], ax
        mov     ax, [free_offset]
        mov     [entry_offset], ax
.allocate:
        call    allocate_cluster
        jc      .volume_full
        mov     [entry_cluster], ax

        ; the data, in the first sector of the cluster, zeros after it
        push    si
        mov     di, SECTOR_BUFFER
        mov     cx, SECTOR_SIZE / 2
        xor     ax, ax
        rep     stosw
        mov     si, [write_data]
        mov     di, SECTOR_BUFFER
        mov     cx, [write_length]
        rep     movsb
        pop     si
        ; first sector of cluster n = data start + (n − 2) × sectors per cluster
        mov     ax, [entry_cluster]
        sub     ax, FIRST_DATA_CLUSTER
        movzx   dx, byte [sectors_per_cluster]
        mul     dx
        add     ax, [data_sector]
        mov     bx, SECTOR_BUFFER
        call    write_sector
        jc      .write_error

        call    write_fats
        jc      .write_error

        ; the entry: name, archive attribute, time stamp, cluster, size
        mov     ax, [entry_sector]
        mov     bx, SECTOR_BUFFER
        call    read_sector
        jc      .read_error
        mov     di, [entry_offset]
        push    si
        mov     cx, 11
        rep     movsb
        pop     si
        mov     al, ATTR_ARCHIVE
        stosb
        xor     ax, ax
        mov     cx, dir_entry.time - dir_entry.reserved
        rep     stosb
        call    dos_time_stamp
        stosw
        mov     ax, dx
        stosw
        mov     ax, [entry_cluster]
        stosw
        mov     ax, [write_length]
        stosw
        xor     ax, ax
        stosw
        mov     ax, [entry_sector]
        mov     bx, SECTOR_BUFFER
        call    write_sector
        jc      .write_error
        clc
        jmp     .done
.read_error:
        mov     si, msg_read_error
        jmp     .failed
.write_error:
        mov     si, msg_write_error
        jmp     .failed
.directory_full:
        mov     si, msg_directory_full
        jmp     .failed
.volume_full:
        mov     si, msg_volume_full
.failed:
        stc
.done:
        pop     es
        ret

; in: AX = item / out: the item chosen for reading / clobbers: DX
fw_cfg_select:
        mov     dx, FW_CFG_SELECTOR
        out     dx, ax
        ret

; in: nothing / out: EAX = the item's next four bytes as a big-endian
; number / clobbers: DX
fw_cfg_read_be32:
        push    cx
        mov     cx, 4
        mov     dx, FW_CFG_DATA
.byte:
        shl     eax, 8
        in      al, dx
        loop    .byte
        pop     cx
        ret

; in: CX = count, ES:DI = buffer / out: the item's next CX bytes there,
; DI past them / clobbers: CX, DX
fw_cfg_read_bytes:
        mov     dx, FW_CFG_DATA
        rep     insb
        ret

; The exit code a test chose for the firmware tool, from the fw_cfg file
; of standin_exit.inc: decimal digits, then at most NULs, blanks and line
; ends. The device's ports are used only under a hypervisor: on a real PC
; those ports may belong to the chipset.
; in: nothing / out: CF clear and AL = the code; CF set and AH = 0 when no
; code is given, AH = 1 when the file holds no number from 0 to 255 /
; clobbers: EAX, EBX, ECX, EDX, SI, DI
read_chosen_exit:
        push    es
        push    ds
        pop     es
        ; the processor has CPUID when the ID flag can be changed
        pushfd
        pop     eax
        mov     ecx, eax
        xor     eax, EFLAGS_ID
        push    eax
        popfd
        pushfd
        pop     eax
        push    ecx
        popfd
        xor     eax, ecx
        test    eax, EFLAGS_ID
        jz      .none
        mov     eax, 1
        cpu     586
        cpuid
        cpu     386
        test    ecx, CPUID_HYPERVISOR
        jz      .none

        mov     ax, FW_CFG_SIGNATURE
        call    fw_cfg_select
        mov     di, fw_cfg_buffer
        mov     cx, fw_cfg_signature_end - fw_cfg_signature
        call    fw_cfg_read_bytes
        mov     si, fw_cfg_signature
        mov     di, fw_cfg_buffer
        mov     cx, fw_cfg_signature_end - fw_cfg_signature
        repe    cmpsb
        jne     .none

        mov     ax, FW_CFG_FILE_DIR
        call    fw_cfg_select
        call    fw_cfg_read_be32
        test    eax, eax
        jz      .none
        cmp     eax, FW_CFG_MAX_FILES
        ja      .none
        mov     cx, ax
.file:
        push    cx
        call    fw_cfg_read_be32
        mov     ebx, eax                ; the file's size
        call    fw_cfg_read_be32
        shr     eax, 16
        mov     [fw_cfg_item], ax
        mov     di, fw_cfg_buffer
        mov     cx, FW_CFG_NAME_BYTES
        call    fw_cfg_read_bytes
        mov     si, standin_exit_file
        mov     di, fw_cfg_buffer
        mov     cx, standin_exit_file_end - standin_exit_file
        repe    cmpsb
        pop     cx
        je      .found
        loop    .file
        jmp     .none

.found:
        cmp     ebx, STANDIN_EXIT_MAX_BYTES
        ja      .unusable
        mov     ax, [fw_cfg_item]
        call    fw_cfg_select
        mov     cx, bx
        mov     di, fw_cfg_buffer
        call    fw_cfg_read_bytes
        mov     si, fw_cfg_buffer
        mov     cx, bx
        xor     ax, ax                  ; the number so far
        xor     bx, bx                  ; digits seen
.digit:
        jcxz    .number_end
        movzx   dx, byte [si]
        sub     dl, '0'
        cmp     dl, 9
        ja      .after_number
        imul    ax, ax, 10
        add     ax, dx
        cmp     ax, 255
        ja      .unusable
        inc     bx
        inc     si
        dec     cx
        jmp     .digit
.after_number:
        mov     dl, [si]
        cmp     dl, 0
        je      .allowed
        cmp     dl, ' '
        je      .allowed
        cmp     dl, 13
        je      .allowed
        cmp     dl, 10
        jne     .unusable
.allowed:
        inc     si
        loop    .after_number
.number_end:
        test    bx, bx
        jz      .unusable
        clc
        jmp     .done
.none:
        xor     ah, ah
        stc
        jmp     .done
.unusable:
        mov     ah, 1
        stc
.done:
        pop     es
        ret

; in: AL = number, ES:DI = output / out: its decimal digits there, DI past
; them / clobbers: AX, BX, CX
store_decimal:
        movzx   ax, al
        mov     bl, 10
        xor     cx, cx
.divide:
        div     bl                      ; AL = AX ÷ 10, AH = the digit
        push    ax
        inc     cx
        xor     ah, ah
        test    al, al
        jnz     .divide
.emit:
        pop     ax
        mov     al, ah
        add     al, '0'
        stosb
        loop    .emit
        ret

; With an exit code chosen by the test, records it on A: as the start
; script does the firmware tool's: the start marker, then the result line;
; nothing when a result is there already, or when no code was chosen.
; in: nothing / out: returns when done; a failure is reported as fatal /
; clobbers: EAX, EBX, ECX, EDX, SI, DI
record_result:
        call    read_chosen_exit
        jnc     .chosen
        test    ah, ah
        jz      .done
        mov     si, msg_bad_exit
        jmp     fatal
.chosen:
        mov     [chosen_exit], al
        mov     si, msg_chosen_1
        call    put_text
        movzx   eax, al
        call    put_decimal
        mov     si, msg_chosen_2
        call    put_line

        mov     si, name_result
        call    find_root_entry
        jnc     .already
        test    ah, ah
        mov     si, msg_read_error
        jnz     fatal

        mov     si, name_marker
        mov     di, text_started
        mov     cx, text_started_end - text_started
        call    write_root_file
        jc      fatal
        mov     si, msg_wrote_marker
        call    put_text
        mov     si, text_started
        call    put_text                ; its line end ends the line

        push    es
        push    ds
        pop     es
        mov     di, result_digits
        mov     al, [chosen_exit]
        call    store_decimal
        mov     ax, 0A0Dh               ; CR LF
        stosw
        mov     byte [di], 0
        pop     es
        mov     cx, di
        sub     cx, result_line
        mov     si, name_result
        mov     di, result_line
        call    write_root_file
        jc      fatal
        mov     si, msg_wrote_result
        call    put_text
        mov     si, result_line
        call    put_text
.done:
        ret
.already:
        mov     si, msg_already
        call    put_line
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
        ; at least the boot sector is reserved, so no FAT or directory
        ; sector this program may write is sector 0
        mov     ax, [es:SECTOR_BUFFER + BootSector.ReservedSectors]
        test    ax, ax
        jz      fatal
        mov     [fat_sector], ax
        ; root directory = reserved + FATs × sectors per FAT
        movzx   ax, byte [es:SECTOR_BUFFER + BootSector.FatCount]
        test    ax, ax
        jz      fatal
        mov     [fat_count], al
        mul     word [fat_sectors]
        test    dx, dx
        jnz     fatal
        add     ax, [fat_sector]
        jc      fatal
        mov     [root_sector], ax
        ; root sectors = ceiling(entries × 32 / 512) = ceiling(entries / 16)
        mov     ax, [es:SECTOR_BUFFER + BootSector.RootEntries]
        add     ax, SECTOR_SIZE / DIR_ENTRY_SIZE - 1
        shr     ax, 4
        jz      fatal
        mov     [root_sectors], ax
        add     ax, [root_sector]
        jc      fatal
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
        ; the FAT must hold an entry for each: the last one's second byte is
        ; at last + last ÷ 2 + 1
        mov     si, msg_bad_boot_sector
        mov     bx, ax
        shr     bx, 1
        add     ax, bx
        inc     ax
        mov     bx, [fat_sectors]
        shl     bx, 9                   ; × 512 bytes per sector
        cmp     ax, bx
        jae     fatal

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
        call    record_result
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
msg_write_error db      "a disk write failed.", 0
msg_directory_full db   "the root directory has no free entry.", 0
msg_volume_full db      "the volume has no free cluster.", 0
msg_bad_exit    db      "the fw_cfg file ", STANDIN_EXIT_FILE, " holds no number from 0 to 255; nothing is written.", 0
msg_chosen_1    db      "The test chose exit code ", 0
msg_chosen_2    db      " for the firmware tool (fw_cfg file ", STANDIN_EXIT_FILE, ").", 0
msg_wrote_marker db     "Wrote A:\QBSTART.TXT: ", 0
msg_wrote_result db     "Wrote A:\QBRESULT.TXT: ", 0
msg_already     db      "A:\QBRESULT.TXT is already there: nothing is written a second time.", 0
msg_restart_1   db      "The system will restart after ", 0
msg_restart_2   db      " second", 0
msg_restart_3   db      "....", 0
indent          db      "  ", 0
cycle_word      db      "cycle", 0
exe_suffix      db      ".exe", 0
name_config     db      "CONFIG  SYS"
name_autoexec   db      "AUTOEXECBAT"
name_marker     db      "QBSTART TXT"
name_result     db      "QBRESULTTXT"
text_started    db      "STARTED", 13, 10
text_started_end:
                db      0
result_line     db      "RESULT "
result_digits   times 3 + 2 + 1 db 0    ; up to 255, CR LF, NUL
standin_exit_file db    STANDIN_EXIT_FILE, 0
standin_exit_file_end:
fw_cfg_signature db     "QEMU"
fw_cfg_signature_end:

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
fat_count           db  0
root_sector         dw  0
root_sectors        dw  0
data_sector         dw  0
last_cluster        dw  0
shown_bytes         dw  0
restart_seconds     dw  DEFAULT_RESTART_SECONDS
match_sector        dw  0
free_sector         dw  0
free_offset         dw  0
entry_sector        dw  0
entry_offset        dw  0
entry_cluster       dw  0
write_data          dw  0
write_length        dw  0
chosen_exit         db  0
fw_cfg_item         dw  0
fw_cfg_buffer       times FW_CFG_NAME_BYTES db 0
