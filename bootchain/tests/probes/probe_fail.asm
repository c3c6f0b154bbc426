; probe_fail.asm - requests whose host reads fail. The stage fails every host
; read that touches one host sector (the image's sector 1 in these tests):
;   f3      02h of 3 sectors from cylinder 0, head 0, sector 1: the second
;           host read fails
;   f3s     01h right after it
;   fp      42h of 3 blocks from image sector 0; fpn: the count written back

%include "probe.inc"

PACKET          equ 0600h

probe_main:
        xor     bx, bx
        mov     es, bx
        mov     bx, BUFFER
        mov     ax, 0203h
        mov     cx, 0001h
        xor     dh, dh
        mov     dl, [BOOT_DRIVE]
        int     13h
        mov     si, text_f3
        call    report_regs
        mov     ah, 01h
        mov     dl, [BOOT_DRIVE]
        int     13h
        mov     si, text_f3s
        call    report_regs

        mov     dword [PACKET], 00030010h
        mov     dword [PACKET + DiskAddressPacket.BufferOffset], BUFFER
        mov     dword [PACKET + DiskAddressPacket.StartSector], 0
        mov     dword [PACKET + DiskAddressPacket.StartSector + 4], 0
        mov     si, PACKET
        mov     ax, 4200h
        mov     dl, [BOOT_DRIVE]
        int     13h
        mov     si, text_fp
        call    report_regs
        movzx   eax, word [PACKET + DiskAddressPacket.Count]
        mov     si, text_fpn
        call    report_dword
        jmp     probe_done

text_f3         db "f3", 0
text_f3s        db "f3s", 0
text_fp         db "fp", 0
text_fpn        db "fpn", 0

%include "probe_end.inc"
