; probe_service.asm - the emulated drive's CHS reads and its informational
; functions, each reported with report_regs (and the data read with
; report_dword):
;   r0      02h, cylinder 0, head 0, sector 1; r0same: 1 when it read this sector
;   r1      02h, cylinder 79, head 1, sector 18; r1d: its first dword
;   f08     08h parameters; i1e: the INT 1Eh vector as SSSSOOOOh, which
;           08h hands out in ES:DI for a diskette
;   f15     15h disk type
;   f41     41h extensions present (BX = 55AAh)
;   f20     20h media type
;   f16     16h change line status
;   f00     00h reset

%define PROBE_SECTORS 2
%include "probe.inc"

probe_main:
        mov     ax, 0201h
        mov     cx, 0001h
        xor     dh, dh
        call    read_to_buffer
        mov     si, text_r0
        call    report_regs
        mov     si, 7C00h
        mov     di, BUFFER
        mov     cx, 256
        repe    cmpsw
        sete    al
        movzx   eax, al
        mov     si, text_r0same
        call    report_dword

        mov     ax, 0201h
        mov     cx, 4F12h
        mov     dh, 1
        call    read_to_buffer
        mov     si, text_r1
        call    report_regs
        mov     eax, [BUFFER]
        mov     si, text_r1d
        call    report_dword

        mov     eax, [1Eh * 4]                  ; segment in the high word
        mov     si, text_i1e
        call    report_dword

        mov     bp, requests
.request:
        push    word 0
        pop     es
        xor     di, di
        mov     ax, [bp]
        mov     bx, [bp + 2]
        lea     si, [bp + 4]
        mov     dl, [BOOT_DRIVE]
        int     13h
        call    report_regs
        add     bp, 8
        cmp     bp, requests_end
        jb      .request
        jmp     probe_done

; One request a row: AX, BX, the report name. ES and DI start at 0 so that
; a function that sets them shows.
requests:
        dw      0800h, 0
        db      "f08", 0
        dw      1500h, 0
        db      "f15", 0
        dw      4100h, 55AAh
        db      "f41", 0
        dw      2000h, 0
        db      "f20", 0
        dw      1600h, 0
        db      "f16", 0
        dw      0000h, 0
        db      "f00", 0
requests_end:

; read_to_buffer: INT 13h on the boot drive into 0000:BUFFER.
; in: AX, CX, DH as for 02h / out: as INT 13h returns
read_to_buffer:
        xor     bx, bx
        mov     es, bx
        mov     bx, BUFFER
        mov     dl, [BOOT_DRIVE]
        int     13h
        ret

text_i1e        db "i1e", 0
text_r0         db "r0", 0
text_r0same     db "r0same", 0
text_r1         db "r1", 0
text_r1d        db "r1d", 0

%include "probe_end.inc"
