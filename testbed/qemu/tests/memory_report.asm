; memory_report.asm - a guest the chain sector loads to 0000:7C00h. Reports
; the BIOS data area words the chain's memory writes are for, and the first
; byte of the area the EBDA word points at, then ends QEMU:
;
;   memory EBDA=9FC0 BASE=027F EBDA0=01
;
; Memory: this sector at 0000:7C00h; the chain's stack below 7000h.

        bits    16
        cpu     386
        org     7C00h

BDA_SEGMENT             equ 0040h
BDA_EBDA_SEGMENT        equ 000Eh       ; word: segment of the extended BIOS data area
BDA_BASE_MEMORY         equ 0013h       ; word: conventional memory in KB
REPORT_EXIT_CODE        equ 11h

        xor     ax, ax
        mov     ds, ax
        mov     ax, BDA_SEGMENT
        mov     es, ax

        mov     si, text_ebda
        call    serial_puts
        mov     ax, [es:BDA_EBDA_SEGMENT]
        call    serial_hex16
        mov     si, text_base
        call    serial_puts
        mov     ax, [es:BDA_BASE_MEMORY]
        call    serial_hex16
        mov     si, text_first
        call    serial_puts
        mov     es, [es:BDA_EBDA_SEGMENT]
        mov     al, [es:0]
        call    serial_hex8
        mov     al, 0Ah
        call    serial_putc
        mov     al, REPORT_EXIT_CODE
        jmp     debug_exit

%include "guest/serial.inc"

text_ebda       db "memory EBDA=", 0
text_base       db " BASE=", 0
text_first      db " EBDA0=", 0

        times   BOOT_SIGNATURE_OFFSET - ($ - $$) db 0
        dw      BOOT_SIGNATURE
