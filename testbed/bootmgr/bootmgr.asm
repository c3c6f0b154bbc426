; bootmgr.asm - stands in for the Windows boot manager (and for the boot.ini
; loader of Windows 5.x) in the MBR of a simulated machine's disk.
;
; `machine boot` reads the machine's boot configuration, finds the first
; sector of the boot-sector file it names, and arms the BootTarget below with
; that sector. At the next start this code disarms the target on disk first
; (the entry is one-time, as the boot manager's one-time sequence is), says
; what it starts, loads that one sector to 0000:7C00h and jumps to it with
; DL = 80h, as the Windows loaders start a boot-sector application. When the
; machine restarts later (INT 19h from the DOS image), nothing is armed: it
; says that Windows starts now, on the screen and on COM1, and ends QEMU
; through the isa-debug-exit device.
;
; Memory:
;   0000:0600h-07FFh  this sector, moved out of the way
;   0000:7C00h-7DFFh  where the BIOS loaded it; then the target sector
;   0000:7C00h down   stack
;
; Only the bytes before BOOTMGR_CODE_BYTES belong to this program; the write
; back of sector 0 carries the partition table exactly as the BIOS read it.

%include "pc.inc"
%include "bootmgr.inc"

        bits    16
        cpu     386
        org     BOOTMGR_RELOCATED_ADDRESS

SECTOR_WORDS            equ 256
INT13_EXTENDED_READ     equ 42h
INT13_EXTENDED_WRITE    equ 43h         ; AL = 0: no verify
INT10_TELETYPE          equ 0Eh
INT15_WAIT              equ 86h         ; CX:DX microseconds
TELETYPE_PAGE_ATTRIBUTE equ 0007h       ; BH = page 0, BL = light grey
DEBUG_EXIT_PORT         equ 0F4h

; The target's fields as addressed once the sector has moved.
TARGET_ARMED            equ BOOTMGR_RELOCATED_ADDRESS + BootTarget.Armed
TARGET_SECTOR           equ BOOTMGR_RELOCATED_ADDRESS + BootTarget.Sector
TARGET_DESCRIPTION      equ BOOTMGR_RELOCATED_ADDRESS + BootTarget.Description

; ---------------------------------------------------------------------------
; start: entered by the BIOS at 0000:7C00h (or 07C0h:0000h) with DL = the
; boot drive.
start:
        FLAT_SEGMENTS BOOTMGR_STACK_TOP
        cld
        mov     si, BOOT_SECTOR_ADDRESS
        mov     di, BOOTMGR_RELOCATED_ADDRESS
        mov     cx, SECTOR_WORDS
        rep     movsw
        jmp     0:relocated

; ---------------------------------------------------------------------------
; relocated: DS = ES = 0, DL = boot drive.
relocated:
        mov     [boot_drive], dl
        cmp     byte [TARGET_ARMED], BOOTMGR_TARGET_ARMED
        jne     windows

        ; One-time: the target is cleared on disk before it runs, so any
        ; later start of the machine comes back here with nothing armed.
        mov     byte [TARGET_ARMED], 0
        mov     word [packet + DiskAddressPacket.BufferOffset], BOOTMGR_RELOCATED_ADDRESS
        mov     ax, INT13_EXTENDED_WRITE << 8
        call    disk_request

        mov     si, starting_text
        call    say_with_prefix
        mov     si, TARGET_DESCRIPTION
        call    say
        mov     si, line_end
        call    say

        mov     si, TARGET_SECTOR
        mov     di, packet + DiskAddressPacket.StartSector
        mov     cx, 4
        rep     movsw
        mov     word [packet + DiskAddressPacket.BufferOffset], BOOT_SECTOR_ADDRESS
        mov     ah, INT13_EXTENDED_READ
        call    disk_request
        mov     dl, BOOTMGR_TARGET_DRIVE
        jmp     0:BOOT_SECTOR_ADDRESS

windows:
        mov     si, windows_text
        call    say_with_prefix
        mov     al, BOOTMGR_EXIT_WINDOWS
        jmp     finish

; ---------------------------------------------------------------------------
; disk_request: one sector through the packet on the boot drive.
; in:  AH = 42h or 43h (AL = 0), packet buffer and sector set
; out: returns only on success; a failure is shown and ends the run
; clobbers: AX, DX, SI
disk_request:
        mov     si, packet
        mov     dl, [boot_drive]
        int     13h
        jc      .failed
        ret
.failed:
        mov     si, disk_error_text
        call    say_with_prefix
        mov     al, ah
        shr     al, 4
        call    say_digit
        mov     al, ah
        call    say_digit
        mov     si, line_end
        call    say
        mov     al, BOOTMGR_EXIT_DISK_ERROR
        ; fall through

; ---------------------------------------------------------------------------
; finish: leaves the last screen up for a moment, then ends QEMU.
; in:  AL = debug-exit code
finish:
        push    ax
        mov     ah, INT15_WAIT
        mov     cx, BOOTMGR_SETTLE_MICROSECONDS >> 16
        mov     dx, BOOTMGR_SETTLE_MICROSECONDS & 0FFFFh
        int     15h
        pop     ax
        out     DEBUG_EXIT_PORT, al
.halt:
        cli
        hlt
        jmp     .halt

; ---------------------------------------------------------------------------
; say_digit: one hexadecimal digit on the screen and COM1.
; in:  AL = digit in the low nibble
; clobbers: AL
say_digit:
        and     al, 0Fh
        add     al, '0'
        cmp     al, '9'
        jbe     say_char
        add     al, 'A' - '9' - 1
        jmp     say_char

; say_with_prefix: "Stand-in boot manager: ", then the text.
; in:  DS:SI = text / clobbers: AL, SI
say_with_prefix:
        push    si
        mov     si, prefix_text
        call    say
        pop     si
        ; fall through

; say: a zero-terminated text on the screen (teletype) and on COM1.
; in:  DS:SI = text
; out: SI past the zero byte
; clobbers: AL
say:
        lodsb
        test    al, al
        jz      .done
        call    say_char
        jmp     say
.done:
        ret

; say_char: in AL = character / clobbers: nothing
say_char:
        pusha
        mov     ah, al
        UART_8N1
        mov     dx, COM1_BASE + UART_LINE_STATUS
.wait:
        in      al, dx
        test    al, LSR_TRANSMIT_EMPTY
        jz      .wait
        mov     al, ah
        mov     dx, COM1_BASE + UART_DATA
        out     dx, al
        mov     ah, INT10_TELETYPE
        mov     bx, TELETYPE_PAGE_ATTRIBUTE
        int     10h
        popa
        ret

prefix_text:    db      "Stand-in boot manager: ", 0
starting_text:  db      "starting ", 0
windows_text:   db      "no one-time boot entry; Windows starts now.", 0Dh, 0Ah, 0
disk_error_text: db     "disk error ", 0
line_end:       db      0Dh, 0Ah, 0

boot_drive:     db      BOOTMGR_TARGET_DRIVE

; INT 13h 42h/43h packet: one sector at 0000:buffer, LBA sector.
packet:
        istruc  DiskAddressPacket
        at .Size,          db DISK_ADDRESS_PACKET_SIZE
        at .Count,         dw 1
        at .BufferOffset,  dw 0
        at .BufferSegment, dw 0
        at .StartSector,   dq 0
        iend

        times   BootTarget.Armed - ($ - $$) db 0
        times   BootTarget_size db 0
        times   BOOTMGR_CODE_BYTES - ($ - $$) db 0
        times   MBR_PARTITION_TABLE - ($ - $$) db 0
        times   BOOT_SIGNATURE_OFFSET - ($ - $$) db 0
        dw      BOOT_SIGNATURE
