; messages.asm - the start-up's screen output: the installer's message slots
; in text form (a format string with one "%s") or as glyph bitmaps drawn in
; video mode 11h, and the two ends of a start that fails: a start failure or
; a damaged image, each followed by the restart.
;
; Data used (start-up segment, DS = CS):
;   QuillDrvHeader.MessageMode, .MessageLengths   what the installer wrote
;   slot_table      offsets of the nine slots
;   format_buffer   256 bytes: a slot's text with its argument filled in
;   pixel_row       top pixel row of the current bitmap line

FORMAT_BUFFER_BYTES     equ 256
SLOT_FIRST_LINE_OF_FAILURE equ 6
SLOT_LAST               equ 8

; fill_slot_table: slot k lies at MessageSlots + k x 500h.
; clobbers: AX, CX, DI
fill_slot_table:
        mov     di, slot_table
        mov     ax, QuillDrvHeader.MessageSlots
        mov     cx, MESSAGE_SLOT_COUNT
.slot:
        stosw
        add     ax, MESSAGE_SLOT_SIZE
        loop    .slot
        ret

; slot_length: in: BX = slot / out: AL = glyphs (characters) in it, 0 = empty
%macro SLOT_LENGTH 0
        mov     al, [QuillDrvHeader.MessageLengths + bx]
%endmacro

; show_line: one slot's message, with its argument.
; in: BX = slot, SI = argument (zero-terminated) or 0 / preserves all
show_line:
        pusha
        SLOT_LENGTH
        test    al, al
        jz      .done
        cmp     byte [QuillDrvHeader.MessageMode], MESSAGE_MODE_TEXT
        jne     .bitmap
        call    format_slot
        mov     si, format_buffer
        call    teletype_string
        jmp     .done
.bitmap:
        ; Spaces under the glyphs and one after them, then the argument in
        ; the BIOS font, so it follows the drawn text.
        movzx   cx, al
        inc     cx
.space:
        mov     al, ' '
        call    teletype_char
        loop    .space
        test    si, si
        jz      .draw
        call    teletype_string
.draw:
        call    draw_glyphs
.done:
        popa
        ret

; end_line: ends a slot's line; nothing for an empty slot.
; in: BX = slot / preserves all
end_line:
        pusha
        SLOT_LENGTH
        test    al, al
        jz      .done
        cmp     byte [QuillDrvHeader.MessageMode], MESSAGE_MODE_TEXT
        je      .break
        add     word [pixel_row], GLYPH_HEIGHT
.break:
        mov     si, line_break
        call    teletype_string
.done:
        popa
        ret

; format_slot: the slot's text with its first "%s" replaced by the argument
; (by nothing without one), cut at 255 characters.
; in: BX = slot, SI = argument or 0 / out: format_buffer / clobbers: AX, CX, DX, SI, DI
format_slot:
        mov     dx, si
        shl     bx, 1
        mov     si, [slot_table + bx]
        shr     bx, 1
        mov     di, format_buffer
        mov     cx, FORMAT_BUFFER_BYTES - 1
        xor     ah, ah                          ; AH = 1 once the "%s" is used
.copy:
        lodsb
        test    al, al
        jz      .end
        cmp     al, '%'
        jne     .put
        test    ah, ah
        jnz     .put
        cmp     byte [si], 's'
        jne     .put
        inc     si
        inc     ah
        push    si
        mov     si, dx
        test    si, si
        jz      .argument_done
.argument:
        lodsb
        test    al, al
        jz      .argument_done
        jcxz    .argument_done
        stosb
        dec     cx
        jmp     .argument
.argument_done:
        pop     si
        jmp     .copy
.put:
        jcxz    .end
        stosb
        dec     cx
        jmp     .copy
.end:
        mov     byte [di], 0
        ret

; draw_glyphs: the slot's glyphs at pixel columns 8i..8i+7 of the rows
; pixel_row..pixel_row+15, pixel by pixel, set bits in colour 7.
; in: BX = slot / clobbers: AX, CX, DX, SI, DI
draw_glyphs:
        push    bp
        SLOT_LENGTH
        cmp     al, GLYPHS_PER_LINE
        jbe     .counted
        mov     al, GLYPHS_PER_LINE
.counted:
        movzx   di, al                          ; DI = glyphs left
        shl     bx, 1
        mov     si, [slot_table + bx]
        shr     bx, 1
        xor     cx, cx                          ; CX = pixel column
.glyph:
        mov     dx, [pixel_row]                 ; DX = pixel row
        mov     bp, GLYPH_HEIGHT
.row:
        push    bx
        mov     bl, [si]                        ; BL = the row's bits, leftmost first
        inc     si
.pixel:
        mov     al, PIXEL_OFF
        shl     bl, 1
        jnc     .plot
        mov     al, PIXEL_ON
.plot:
        push    bx
        mov     ah, VIDEO_WRITE_PIXEL
        xor     bh, bh                          ; page 0
        int     10h
        pop     bx
        inc     cx
        test    cl, GLYPH_WIDTH - 1
        jnz     .pixel
        sub     cx, GLYPH_WIDTH
        inc     dx
        pop     bx
        dec     bp
        jnz     .row
        add     cx, GLYPH_WIDTH
        dec     di
        jnz     .glyph
        pop     bp
        ret

; teletype_string: a zero-terminated string through the BIOS teletype; a
; line feed goes out as carriage return and line feed.
; in: DS:SI / clobbers: AX, SI
teletype_string:
.next:
        lodsb
        test    al, al
        jz      .done
        cmp     al, LINE_FEED
        jne     .put
        mov     al, CARRIAGE_RETURN
        call    teletype_char
        mov     al, LINE_FEED
.put:
        call    teletype_char
        jmp     .next
.done:
        ret

; teletype_char: in: AL = character / preserves all but flags
teletype_char:
        pusha
        push    es
        mov     bx, BDA_SEGMENT
        mov     es, bx
        mov     bh, [es:BDA_ACTIVE_PAGE]
        mov     bl, TEXT_ATTRIBUTE
        mov     ah, VIDEO_TELETYPE
        int     10h
        pop     es
        popa
        ret

; start_failure: the start-failure message with its digit, then halt.
; in: SI = the digit (zero-terminated) / does not return
start_failure:
        mov     bx, SLOT_FIRST_LINE_OF_FAILURE
        cmp     byte [QuillDrvHeader.MessageMode], MESSAGE_MODE_TEXT
        jne     .bitmap_line
.text_line:
        call    show_line                       ; the digit fills each line's "%s"
        call    end_line
        inc     bx
        cmp     bx, SLOT_LAST
        jbe     .text_line
        jmp     halt
.bitmap_line:
        ; The glyphs cannot take an argument: the digit follows the last
        ; line of the group.
        push    si
        xor     si, si
        call    show_line
        pop     si
        cmp     bx, SLOT_LAST
        je      .digit
        cmp     byte [QuillDrvHeader.MessageLengths + bx + 1], 0
        je      .digit
        call    end_line
        inc     bx
        jmp     .bitmap_line
.digit:
        call    teletype_string
        call    end_line
        ; fall through

; halt: the message stays on the screen, under a countdown line, until the
; PC restarts (restart.inc): a machine nobody watches goes back to its boot
; manager instead of standing here.
halt:
        push    cs
        pop     ds
        jmp     restart_after_countdown

; image_damaged: slots 3 to 5 without argument, then halt.
image_damaged:
        mov     bx, SLOT_FIRST_LINE_OF_DAMAGE
        xor     si, si
.line:
        call    show_line
        call    end_line
        inc     bx
        cmp     bx, SLOT_FIRST_LINE_OF_FAILURE
        jb      .line
        jmp     halt

SLOT_FIRST_LINE_OF_DAMAGE equ 3
LINE_FEED               equ 0Ah
CARRIAGE_RETURN         equ 0Dh
