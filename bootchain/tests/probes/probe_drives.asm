; probe_drives.asm - requests for the drives around the emulated one, with a
; real diskette drive attached and the image as drive 00h:
;   d01     02h, drive 01h, cylinder 0, head 0, sector 1 (the real diskette's
;           first sector); d01d: its first dword
;   d01p    08h on drive 01h
;   d80     42h, drive 80h, 1 block at host sector 10; d80d: its first dword
;   d00     02h, drive 00h, cylinder 0, head 0, sector 3 (image sector 2);
;           d00d: its first dword
;   d00p    08h on drive 00h

%define PROBE_SECTORS 2
%include "probe.inc"

PACKET          equ 0600h

probe_main:
        mov     dl, 01h
        mov     cx, 0001h
        mov     si, text_d01
        call    chs_read
        mov     dl, 01h
        mov     si, text_d01p
        call    parameters

        mov     dword [PACKET], 00010010h
        mov     dword [PACKET + DiskAddressPacket.BufferOffset], BUFFER
        mov     dword [PACKET + DiskAddressPacket.StartSector], 10
        mov     dword [PACKET + DiskAddressPacket.StartSector + 4], 0
        mov     dword [BUFFER], 0
        mov     si, PACKET
        mov     ax, 4200h
        mov     dl, 80h
        int     13h
        mov     si, text_d80
        call    report_regs
        call    report_first_dword

        mov     dl, 00h
        mov     cx, 0003h
        mov     si, text_d00
        call    chs_read
        mov     dl, 00h
        mov     si, text_d00p
        call    parameters
        jmp     probe_done

; chs_read: 02h of one sector, head 0, into BUFFER, reported under SI and
; its first dword under the next name.
; in: DL = drive, CX = cylinder and sector
chs_read:
        xor     bx, bx
        mov     es, bx
        mov     bx, BUFFER
        mov     dword [bx], 0
        mov     ax, 0201h
        xor     dh, dh
        int     13h
        call    report_regs
        ; fall through

; report_first_dword: the first dword of BUFFER under the name after SI's.
report_first_dword:
.scan:
        lodsb
        test    al, al
        jnz     .scan
        mov     eax, [BUFFER]
        jmp     report_dword

; parameters: 08h on drive DL, reported under SI.
parameters:
        push    word 0
        pop     es
        xor     di, di
        mov     ah, 08h
        int     13h
        jmp     report_regs

text_d01        db "d01", 0, "d01d", 0
text_d01p       db "d01p", 0
text_d80        db "d80", 0, "d80d", 0
text_d00        db "d00", 0, "d00d", 0
text_d00p       db "d00p", 0

%include "probe_end.inc"
