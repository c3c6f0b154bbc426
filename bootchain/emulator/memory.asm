; memory.asm - room for the resident block at the top of conventional
; memory, below or in place of the extended BIOS data area.
;
;   before (E = T)                after
;   T = E  +---------------+      E' = E - KB x 64         +-------------+
;          | EBDA, S KB    |                               | EBDA, S KB  |
;          +---------------+      E' + S x 64              +-------------+
;                                                          | reserved    |
;                                 E + S x 64               +-------------+
;
; E = segment of the extended BIOS data area (0040h:000Eh), S = its size in
; KB (its first byte), T = top of conventional memory in paragraphs
; (0040h:0013h x 64), KB = RESERVED_KB (the resident block and its bounce
; buffer). Nothing reserved here is ever given back.
;
; A BIOS may keep its fixed-disk parameter tables in the area, with the
; INT 41h and INT 46h vectors pointing at them: a vector that points into
; the area moves with it, or a program that reads the table would find the
; resident block's code there, and one that writes it would damage that code.

RESERVED_PARAGRAPHS     equ RESERVED_KB * PARAGRAPHS_PER_KB
KB_WORDS                equ 1024 / 2

; reserve_memory: take RESERVED_KB kilobytes off conventional memory.
; out: AX = segment of the reserved area; CF set when there is no room (no
;      extended BIOS data area, or one below the top of memory)
; clobbers: EAX, BX, ECX, DX, SI, DI, ES
reserve_memory:
        push    ds
        mov     ax, BDA_SEGMENT
        mov     ds, ax
        mov     dx, [BDA_EBDA_SEGMENT]          ; DX = E
        mov     ax, [BDA_MEMORY_KB]
        shl     ax, 6                           ; AX = T
        cmp     dx, ax
        jb      .none                           ; E < T, E = 0 among them
        ja      .gap

        ; E = T: the area moves down by the reserved size and the room
        ; opens where its top part was.
        pushf
        cli
        mov     es, dx
        movzx   bx, byte [es:EBDA_SIZE_KB]      ; BX = S
        push    bx
        mov     ax, dx                          ; AX = source segment
.move_kb:
        ; Ascending, one KB at a time: the destination lies below the
        ; source, so each KB is read before anything overwrites it.
        test    bx, bx
        jz      .moved
        mov     ds, ax
        sub     ax, RESERVED_PARAGRAPHS
        mov     es, ax
        add     ax, RESERVED_PARAGRAPHS + PARAGRAPHS_PER_KB
        xor     si, si
        xor     di, di
        mov     cx, KB_WORDS
        rep     movsw
        dec     bx
        jmp     .move_kb
.moved:
        pop     bx
        xor     ax, ax
        mov     ds, ax
        mov     si, IVT_INT41
        call    follow_move
        mov     si, IVT_INT46
        call    follow_move
        mov     ax, BDA_SEGMENT
        mov     ds, ax
        sub     dx, RESERVED_PARAGRAPHS         ; DX = E'
        mov     [BDA_EBDA_SEGMENT], dx
        mov     es, dx
        mov     [es:EBDA_SIZE_KB], bl
        mov     ax, dx
        shr     ax, 6
        mov     [BDA_MEMORY_KB], ax
        popf
        shl     bx, 6
        mov     ax, dx
        add     ax, bx                          ; E' + S x 64
        jmp     .reserved
.gap:
        ; A gap lies between the top of memory and the area: the room is
        ; the top RESERVED_KB of conventional memory, the gap stays as it is.
        sub     ax, RESERVED_PARAGRAPHS
        sub     word [BDA_MEMORY_KB], RESERVED_KB
.reserved:
        pop     ds
        clc
        ret
.none:
        pop     ds
        stc
        ret

; follow_move: a far pointer that points into the extended BIOS data area
; as it was before the move points at the same byte of the moved area.
; in: DS:SI = the far pointer, DX = E, BX = S / clobbers: EAX, ECX
follow_move:
        movzx   eax, word [si + 2]
        shl     eax, 4
        movzx   ecx, word [si]
        add     eax, ecx                        ; where it points, linear
        movzx   ecx, dx
        shl     ecx, 4
        sub     eax, ecx                        ; its distance from the area's start
        jb      .outside
        movzx   ecx, bx
        shl     ecx, 10                         ; the area's size in bytes
        cmp     eax, ecx
        jae     .outside
        ; Its segment is at least E - 0FFFh, far above the amount taken off.
        sub     word [si + 2], RESERVED_PARAGRAPHS
.outside:
        ret
