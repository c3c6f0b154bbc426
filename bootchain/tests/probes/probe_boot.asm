; probe_boot.asm - what a booted image finds: the drive it was started from,
; the BIOS data area, the size byte of the extended BIOS data area and the
; INT 13h vector. Prints
;   boot dl=XX mem=XXXX ebda=XXXX ekb=XX eq=XXXX hd=XX i13=SSSS:OOOO
; then "done", and stays halted with the screen as the emulator left it.

; One sector whose code ends before the partition-table area, so that a
; test can make it a master boot record as well; and no further sector to
; read, for tests whose BIOS cannot read for the emulator.
%define PROBE_NO_REGISTER_REPORTS
%include "probe.inc"

probe_main:
        mov     si, text_boot
        call    serial_puts
        mov     al, [BOOT_DRIVE]
        call    serial_hex8
        push    word 40h
        pop     es
        call    serial_puts                     ; " mem="
        mov     ax, [es:13h]
        call    serial_hex16
        call    serial_puts                     ; " ebda="
        mov     ax, [es:0Eh]
        call    serial_hex16
        call    serial_puts                     ; " ekb="
        push    es
        mov     es, [es:0Eh]
        mov     al, [es:0]
        pop     es
        call    serial_hex8
        call    serial_puts                     ; " eq="
        mov     ax, [es:10h]
        call    serial_hex16
        call    serial_puts                     ; " hd="
        mov     al, [es:75h]
        call    serial_hex8
        call    serial_puts                     ; " i13="
        mov     ax, [13h * 4 + 2]
        call    serial_hex16
        mov     al, ':'
        call    serial_putc
        mov     ax, [13h * 4]
        call    serial_hex16
        call    report_line_end
        mov     si, text_done
        call    serial_puts
.halt:
        hlt
        jmp     .halt

text_boot       db "boot dl=", 0, " mem=", 0, " ebda=", 0, " ekb=", 0, " eq=", 0, " hd=", 0, " i13=", 0

%include "probe_end.inc"
