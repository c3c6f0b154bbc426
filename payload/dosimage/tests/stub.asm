; A DOS program that stands in for one of the outside tools of the update
; image while its start script runs under a DOS emulator. It appends one
; line to A:\RUN.LOG and exits with a chosen code:
;
;   NAME|PROGRAM PATH|CURRENT DRIVE|COMMAND TAIL|RAMDRIVE=...|COMSPEC=...|FILES
;
; FILES names those of the start script's result files A:\QBSTART.TXT and
; A:\QBRESULT.TXT that exist when the stub runs, separated by a blank.
;
; Assemble with -DSTUB_NAME='"findramd"' -DEXIT_CODE=3 and so on. The output
; is a flat .COM image; DOS runs it whatever its extension, because it has
; no "MZ" signature.
;
; Memory map (one segment, CS = DS = ES = SS = the PSP):
;   0000h-00FFh   program segment prefix: 2Ch environment segment,
;                 80h command tail length, 81h command tail
;   0100h-        this code, then the line being built
;   FFFEh-        the stack DOS gave us

        cpu     8086
        org     100h

%ifndef STUB_NAME
  %error "STUB_NAME is required"
%endif
%ifndef EXIT_CODE
  %error "EXIT_CODE is required"
%endif

PSP_ENVIRONMENT equ 2Ch         ; 16-bit, segment of the environment block
PSP_TAIL_LENGTH equ 80h         ; 8-bit, characters in the command tail
PSP_TAIL        equ 81h         ; the tail itself, ended by CR
FIELD_SEPARATOR equ '|'

DOS_CURRENT_DRIVE equ 19h
DOS_CREATE      equ 3Ch
DOS_OPEN        equ 3Dh
DOS_CLOSE       equ 3Eh
DOS_WRITE       equ 40h
DOS_SEEK        equ 42h
DOS_ATTRIBUTES  equ 43h
GET_ATTRIBUTES  equ 00h
DOS_EXIT        equ 4Ch
OPEN_WRITE_ONLY equ 01h
SEEK_FROM_END   equ 02h

start:
        cld
        mov     di, line

        mov     si, stub_name
        call    copy_asciz
        call    separator

        ; The environment ends with an empty string; DOS 3 and later put a
        ; word count and the program's full path after it.
        push    ds
        mov     ds, [PSP_ENVIRONMENT]
        xor     si, si
.skip_variable:
        cmp     byte [si], 0
        je      .environment_end
.skip_char:
        lodsb
        test    al, al
        jnz     .skip_char
        jmp     .skip_variable
.environment_end:
        add     si, 3                   ; the empty string's NUL and the count
        call    copy_asciz
        pop     ds
        call    separator

        mov     ah, DOS_CURRENT_DRIVE
        int     21h                     ; AL = 0 for A:, 1 for B:, ...
        add     al, 'A'
        stosb
        mov     al, ':'
        stosb
        call    separator

        mov     si, PSP_TAIL
        mov     cl, [PSP_TAIL_LENGTH]
        xor     ch, ch
.skip_blank:
        jcxz    .tail_done
        cmp     byte [si], ' '
        jne     .copy_tail
        inc     si
        dec     cx
        jmp     .skip_blank
.copy_tail:
        rep     movsb
.tail_done:
        call    separator

        mov     si, ramdrive_name
        call    copy_variable
        call    separator
        mov     si, comspec_name
        call    copy_variable
        call    separator
        mov     si, start_marker
        call    note_if_present
        mov     si, result_file
        call    note_if_present
        cmp     byte [di - 1], ' '
        jne     .files_done
        dec     di                      ; no blank after the last name
.files_done:
        mov     al, 13
        stosb
        mov     al, 10
        stosb

        ; Append the line to the log, creating the log when it is absent.
        mov     dx, log_name
        mov     ax, (DOS_OPEN << 8) | OPEN_WRITE_ONLY
        int     21h
        jnc     .opened
        mov     ah, DOS_CREATE
        xor     cx, cx
        int     21h
        jc      .exit
.opened:
        mov     bx, ax
        mov     ax, (DOS_SEEK << 8) | SEEK_FROM_END
        xor     cx, cx
        xor     dx, dx
        int     21h
        mov     ah, DOS_WRITE
        mov     cx, di
        sub     cx, line
        mov     dx, line
        int     21h
        mov     ah, DOS_CLOSE
        int     21h
.exit:
        mov     ax, (DOS_EXIT << 8) | EXIT_CODE
        int     21h

; in: DS:SI = NUL-terminated text, ES:DI = output / out: DI advanced past
; the copy / clobbers: AL, SI
copy_asciz:
.next:
        lodsb
        test    al, al
        jz      .done
        stosb
        jmp     .next
.done:
        ret

; Copies the name of file DS:SI without its "A:\" and a blank after it
; when the file exists.
; in: DS:SI = "A:\NAME", NUL-terminated; ES:DI = output / out: DI advanced /
; clobbers: AX, CX, DX, SI
note_if_present:
        mov     dx, si
        mov     ax, (DOS_ATTRIBUTES << 8) | GET_ATTRIBUTES
        int     21h
        jc      .absent
        add     si, 3
        call    copy_asciz
        mov     al, ' '
        stosb
.absent:
        ret

; in: ES:DI = output / out: DI advanced / clobbers: AL
separator:
        mov     al, FIELD_SEPARATOR
        stosb
        ret

; Copies "NAME=value" of the environment variable whose "NAME=" is at DS:SI,
; or just "NAME=" when it is not set.
; in: DS:SI = "NAME=", NUL-terminated; ES:DI = output / out: DI advanced /
; clobbers: AX, BX, CX, DX, SI
copy_variable:
        mov     dx, si
        call    copy_asciz
        mov     cx, si
        sub     cx, dx
        dec     cx                      ; CX = length of "NAME="
        push    ds
        mov     ds, [PSP_ENVIRONMENT]
        xor     bx, bx                  ; DS:BX = current variable
.compare:
        cmp     byte [bx], 0
        je      .not_found
        push    cx
        push    di
        push    es
        push    cs
        pop     es
        mov     si, bx
        mov     di, dx
        repe    cmpsb
        pop     es
        pop     di
        pop     cx
        je      .found
.next_variable:
        inc     bx
        cmp     byte [bx - 1], 0
        jne     .next_variable
        jmp     .compare
.found:
        call    copy_asciz              ; DS:SI is already past "NAME="
.not_found:
        pop     ds
        ret

stub_name       db      STUB_NAME, 0
ramdrive_name   db      "RAMDRIVE=", 0
comspec_name    db      "COMSPEC=", 0
log_name        db      "A:\RUN.LOG", 0
start_marker    db      "A:\QBSTART.TXT", 0
result_file     db      "A:\QBRESULT.TXT", 0

line:
