; probe_limits.asm - buffers the BIOS cannot reach, the room a 48h caller
; offers, and the fixed-disk parameter tables after the emulator has moved
; the extended BIOS data area.
;   after   the INT 41h and 46h tables as this probe finds them (tables.inc)
;   a20     00000001 once A20 is on (INT 15h 2401h, else port 92h), so that
;           FFFFh:0010h is linear 100000h, the high memory area
; Requests whose buffer lies at or above 1 MB, each followed by two counts:
; <name>v the bytes of the interrupt vector table (0000h-03FFh) that
; changed, <name>m the bytes of the high memory area at FFFFh:0010h (1,536,
; filled with CCh before) that changed:
;   h02     02h, 3 sectors from image sector 10 into FFFFh:0010h
;   h03     03h, 1 sector from FFFFh:0010h to image sector 20
;   h04     04h (verify), 2 sectors from image sector 10, buffer FFFFh:0010h
;   hst     02h, 1 sector into FFFFh:0000h: it would start below 1 MB and
;           end above it
;   h42     42h, 2 blocks from image sector 30 into FFFFh:0010h; h42n: the
;           block count written back
;   h43     43h, 1 block from FFFFh:0010h to image sector 31; h43n likewise
; 48h with the size words 26 to 30 over 40 bytes of EEh:
;   x<size> the registers; x<size>z the size word after it, x<size>a the
;           dword at +1Ah, x<size>b the dword at +1Eh (past any answer)

%define PROBE_SECTORS 3
%include "probe.inc"

PACKET                  equ 0600h
PARAMS                  equ 0620h
PARAMS_GUARDED_BYTES    equ 40
IVT_BYTES               equ 400h
IVT_COPY                equ 0B000h      ; the vector table as it was before a request
HIGH_SEGMENT            equ 0FFFFh
HIGH_OFFSET             equ 0010h       ; FFFFh:0010h = linear 100000h with A20 on
HIGH_BYTES              equ 3 * 512
HIGH_FILL               equ 0CCh
A20_PROBE               equ 0700h       ; 0000:0700h against FFFFh:0710h
SYSTEM_CONTROL_PORT     equ 92h
SYSTEM_CONTROL_A20      equ 02h

probe_main:
        mov     si, text_after
        call    report_tables
        push    cs
        pop     es

        call    a20_on
        movzx   eax, al
        mov     si, text_a20
        call    report_dword

        mov     ax, 0203h                       ; 02h, 3 sectors
        mov     cx, 000Bh                       ; cylinder 0, sector 11: image sector 10
        xor     dh, dh
        mov     bx, HIGH_OFFSET
        mov     si, text_h02
        call    high_request
        mov     ax, 0301h                       ; 03h, 1 sector
        mov     cx, 0003h
        mov     dh, 1                           ; head 1, sector 3: image sector 20
        mov     bx, HIGH_OFFSET
        mov     si, text_h03
        call    high_request
        mov     ax, 0402h                       ; 04h, 2 sectors
        mov     cx, 000Bh
        xor     dh, dh
        mov     bx, HIGH_OFFSET
        mov     si, text_h04
        call    high_request
        mov     ax, 0201h
        mov     cx, 000Bh
        xor     dh, dh
        xor     bx, bx                          ; FFFFh:0000h, linear FFFF0h
        mov     si, text_hst
        call    high_request

        mov     eax, (42h << 24) | (2 << 16) | 30
        mov     si, text_h42
        call    high_packet
        mov     eax, (43h << 24) | (1 << 16) | 31
        mov     si, text_h43
        call    high_packet

        mov     ax, 26
        mov     si, text_x26
.size:
        push    ax
        call    parameters
        pop     ax
        inc     ax
        cmp     ax, 30
        jbe     .size
        jmp     probe_done

; a20_on: A20 through the BIOS, else the system control port; then a check.
; out: AL = 1 when FFFFh:0010h and up is memory of its own
a20_on:
        mov     ax, 2401h
        int     15h
        jnc     .check
        in      al, SYSTEM_CONTROL_PORT
        or      al, SYSTEM_CONTROL_A20
        out     SYSTEM_CONTROL_PORT, al
.check:
        push    es
        push    word HIGH_SEGMENT
        pop     es
        mov     byte [A20_PROBE], 0
        mov     byte [es:A20_PROBE + 10h], 1
        cmp     byte [A20_PROBE], 0
        mov     byte [es:A20_PROBE + 10h], 0
        pop     es
        sete    al
        ret

; prepare_high: the copy of the vector table and the fill of the high
; memory area.
prepare_high:
        push    es
        xor     si, si
        mov     di, IVT_COPY
        mov     cx, IVT_BYTES
        rep     movsb
        push    word HIGH_SEGMENT
        pop     es
        mov     di, HIGH_OFFSET
        mov     al, HIGH_FILL
        mov     cx, HIGH_BYTES
        rep     stosb
        pop     es
        ret

; high_request: a CHS request on the boot drive with buffer HIGH_SEGMENT:BX,
; reported under SI, then its two counts under the next names.
; in: AX, CX, DH, BX as for the function
high_request:
        pusha
        call    prepare_high
        popa
        push    es
        push    word HIGH_SEGMENT
        pop     es
        mov     dl, [BOOT_DRIVE]
        int     13h
        pop     es
        call    report_regs
        jmp     report_changes

; high_packet: a packet request into or from FFFFh:0010h, reported under SI,
; then its counts and the block count written back.
; in: EAX = function << 24 | blocks << 16 | image sector
high_packet:
        pusha
        call    prepare_high
        popa
        mov     dword [PACKET], 00000010h
        mov     ebx, eax
        shr     ebx, 16
        mov     [PACKET + DiskAddressPacket.Count], bl
        mov     word [PACKET + DiskAddressPacket.BufferOffset], HIGH_OFFSET
        mov     word [PACKET + DiskAddressPacket.BufferSegment], HIGH_SEGMENT
        movzx   edx, ax
        mov     [PACKET + DiskAddressPacket.StartSector], edx
        mov     dword [PACKET + DiskAddressPacket.StartSector + 4], 0
        push    si
        mov     ah, bh
        mov     al, 0
        mov     si, PACKET
        mov     dl, [BOOT_DRIVE]
        int     13h
        pop     si
        call    report_regs
        call    report_changes
        movzx   eax, word [PACKET + DiskAddressPacket.Count]
        jmp     report_dword

; report_changes: past the name in SI, the changed bytes of the vector
; table and of the high memory area, each as a dword line; SI ends past
; both names.
report_changes:
        call    skip_name
        push    si
        xor     si, si
        mov     di, IVT_COPY
        xor     bx, bx
        mov     cx, IVT_BYTES
.vector_byte:
        cmpsb
        je      .vector_same
        inc     bx
.vector_same:
        loop    .vector_byte
        pop     si
        movzx   eax, bx
        call    report_dword
        call    skip_name
        push    si
        push    es
        push    word HIGH_SEGMENT
        pop     es
        mov     di, HIGH_OFFSET
        xor     bx, bx
        mov     cx, HIGH_BYTES
        mov     al, HIGH_FILL
.high_byte:
        scasb
        je      .high_same
        inc     bx
.high_same:
        loop    .high_byte
        pop     es
        pop     si
        movzx   eax, bx
        call    report_dword
        jmp     skip_name

; skip_name: SI past the zero-terminated name it points at.
skip_name:
        push    ax
.char:
        lodsb
        test    al, al
        jnz     .char
        pop     ax
        ret

; parameters: 48h with the size word AX over PARAMS_GUARDED_BYTES of EEh,
; reported under the name in SI, then the size word, the dwords at +1Ah and
; +1Eh under the next three names; SI ends past them.
parameters:
        mov     di, PARAMS
        push    ax
        mov     al, 0EEh
        mov     cx, PARAMS_GUARDED_BYTES
        rep     stosb
        pop     ax
        mov     [PARAMS], ax
        push    si
        mov     si, PARAMS
        mov     ah, 48h
        mov     dl, [BOOT_DRIVE]
        int     13h
        pop     si
        call    report_regs
        call    skip_name
        movzx   eax, word [PARAMS]
        call    report_dword
        call    skip_name
        mov     eax, [PARAMS + 1Ah]
        call    report_dword
        call    skip_name
        mov     eax, [PARAMS + 1Eh]
        call    report_dword
        jmp     skip_name

text_after      db "after", 0
text_a20        db "a20", 0
text_h02        db "h02", 0, "h02v", 0, "h02m", 0
text_h03        db "h03", 0, "h03v", 0, "h03m", 0
text_h04        db "h04", 0, "h04v", 0, "h04m", 0
text_hst        db "hst", 0, "hstv", 0, "hstm", 0
text_h42        db "h42", 0, "h42v", 0, "h42m", 0, "h42n", 0
text_h43        db "h43", 0, "h43v", 0, "h43m", 0, "h43n", 0
text_x26        db "x26", 0, "x26z", 0, "x26a", 0, "x26b", 0
                db "x27", 0, "x27z", 0, "x27a", 0, "x27b", 0
                db "x28", 0, "x28z", 0, "x28a", 0, "x28b", 0
                db "x29", 0, "x29z", 0, "x29a", 0, "x29b", 0
                db "x30", 0, "x30z", 0, "x30a", 0, "x30b", 0

%include "tables.inc"
%include "probe_end.inc"
