; chain_sector.asm - LBA 0 of the test disks: stands in for the Windows boot
; loader. Applies a table of memory writes (for example to the BIOS data
; area), reads a number of sectors from a given LBA to a given address and
; jumps there with DL = 80h, as the Windows loaders start a boot sector.
;
; Memory:
;   0000:0600h-07FFh  this sector, moved out of the way of 7C00h
;   0000:7000h down   stack
;   anywhere          the loaded sectors, as the parameters say
;
; A failed read is reported on COM1 and ends QEMU with CHAIN_EXIT_READ_FAILED.

%include "chain_sector.inc"

        bits    16
        cpu     386
        org     CHAIN_RELOCATED_ADDRESS

SECTOR_WORDS            equ 256
INT13_EXTENDED_READ     equ 42h

; The parameters as addressed once the sector has moved.
WRITES                  equ CHAIN_RELOCATED_ADDRESS + ChainParameters.Writes
PACKET                  equ CHAIN_RELOCATED_ADDRESS + ChainParameters.Packet
ENTRY                   equ CHAIN_RELOCATED_ADDRESS + ChainParameters.Entry

; ---------------------------------------------------------------------------
; start: entered by the BIOS at 0000:7C00h or 07C0h:0000h.
start:
        FLAT_SEGMENTS CHAIN_STACK_TOP
        cld
        mov     si, BOOT_SECTOR_ADDRESS
        mov     di, CHAIN_RELOCATED_ADDRESS
        mov     cx, SECTOR_WORDS
        rep     movsw
        jmp     0:relocated

; ---------------------------------------------------------------------------
; relocated: DS = 0; runs the memory writes, the load and the jump.
relocated:
        mov     si, WRITES
.write:
        mov     cl, [si + ChainMemoryWrite.Width]
        test    cl, cl
        jz      .load
        les     di, [si + ChainMemoryWrite.Offset]
        mov     ax, [si + ChainMemoryWrite.Value]
        cmp     cl, 1
        jne     .word
        stosb
        jmp     .next
.word:
        stosw
.next:
        add     si, ChainMemoryWrite_size
        jmp     .write

.load:
        mov     ah, INT13_EXTENDED_READ
        mov     dl, CHAIN_BOOT_DRIVE
        mov     si, PACKET
        int     13h
        jc      read_failed

        mov     dl, CHAIN_BOOT_DRIVE
        jmp     far [ENTRY]

; ---------------------------------------------------------------------------
; read_failed: in AH = INT 13h status.
read_failed:
        mov     si, read_failed_text
        call    serial_puts
        mov     al, ah
        call    serial_hex8
        mov     al, 0Ah
        call    serial_putc
        mov     al, CHAIN_EXIT_READ_FAILED
        jmp     debug_exit

read_failed_text:
        db      "chain: read failed, status ", 0

%include "guest/serial.inc"

        times   ChainParameters.Packet - ($ - $$) db 0
        times   ChainParameters_size db 0
        times   MBR_PARTITION_TABLE - ($ - $$) db 0   ; left free for tests that want one
        times   BOOT_SIGNATURE_OFFSET - ($ - $$) db 0
        dw      BOOT_SIGNATURE
