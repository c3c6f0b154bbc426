; probe_nested.asm - requests from an interrupt handler while the probe's own
; request is being served. The timer (IRQ 0), reprogrammed to about 4 kHz,
; runs a handler that moves to a stack of its own with SP at most 0160h, as
; a resident program's handler may, and makes a request of the emulated
; drive: while the probe's own request runs, 08h (drive parameters), which
; the emulator answers by itself (a BIOS in the middle of the probe's read
; cannot be asked for another: BIOS disk services are not re-entrant);
; otherwise a read of one image sector. Meanwhile the probe reads every
; sector of the image, one per request, from a stack with SP at 0100h: once
; entering by INT 13h, once by a far call through the vector with its flags
; pushed and interrupts on. Every sector is checked whole, every 08h answer
; in full, and every answer must come with the interrupt flag its caller
; had (set in the probe, clear in the handler). Per way of entry a line
;   <name> n=XXXX bad=XXXX first=XXXX nested=XXXX inside=XXXX nbad=XXXX
; (sectors read, wrong ones, the first wrong one or FFFFh, nested requests,
; those of them that came while the probe's request was running, wrong
; nested answers); names "int" and "call".
;
; Memory (all variables outside the probe, so its sectors in memory stay as
; the image holds them):
;   0000:0500h  probe variables
;   0070:0100h  down: the stack the probe's requests are made from
;   0090:0140h  down: the timer handler's stack
;   0000:9000h  the probe's sector buffer
;   0000:A000h  the timer handler's sector buffer

%define PROBE_SECTORS 3
%define PROBE_NO_REGISTER_REPORTS
%include "probe.inc"

IMAGE_SECTORS           equ 2880
SECTORS_PER_TRACK       equ 18
HEADS                   equ 2
SECTOR_DWORDS           equ 128
IMAGE_TAG               equ 49000000h   ; image sector n holds dwords IMAGE_TAG + n
NESTED_STEP             equ 97          ; how far the handler's next sector lies on

REQUEST_STACK_SEGMENT   equ 0070h
REQUEST_STACK_POINTER   equ 0100h
TIMER_STACK_SEGMENT     equ 0090h
TIMER_STACK_POINTER     equ 0140h
TIMER_BUFFER            equ 0A000h

IVT_INT08               equ 08h * 4
IVT_INT13               equ 13h * 4
IVT_INT1E               equ 1Eh * 4
FLAG_CARRY              equ 0001h
FLAG_INTERRUPT          equ 0200h
PIT_CHANNEL0            equ 40h
PIT_COMMAND             equ 43h
PIT_CHANNEL0_SQUARE     equ 36h         ; channel 0, low then high byte, mode 3
PIT_DIVISOR_FAST        equ 298         ; 1,193,182 Hz / 298: about 4 kHz
PIT_DIVISOR_BIOS        equ 0           ; 65,536: the BIOS's 18.2 Hz
PIC_COMMAND             equ 20h
PIC_END_OF_INTERRUPT    equ 20h

; Variables.
saved_int08             equ 0504h       ; dword
probe_sp                equ 0508h       ; word: the probe's own stack
in_request              equ 050Ah       ; byte: the probe's request is running
timer_busy              equ 050Bh       ; byte: the handler's request is running
timer_sp                equ 050Ch       ; word, then timer_ss: the interrupted stack
timer_ss                equ 050Eh
nested_sector           equ 0510h       ; word: the handler's next sector
count_read              equ 0512h       ; words, reported in this order
count_bad               equ 0514h
first_bad               equ 0516h
count_nested            equ 0518h
count_inside            equ 051Ah
count_nested_bad        equ 051Ch
COUNTS                  equ 6
request_result          equ 0520h       ; word AX, then the flags
request_flags           equ 0522h
by_far_call             equ 0524h       ; byte: enter by a far call

probe_main:
        mov     word [nested_sector], PROBE_SECTORS
        mov     byte [timer_busy], 0
        mov     byte [in_request], 0
        cli
        mov     eax, [IVT_INT08]
        mov     [saved_int08], eax
        mov     word [IVT_INT08], timer
        mov     word [IVT_INT08 + 2], 0
        mov     ax, PIT_DIVISOR_FAST
        call    set_timer
        sti

        mov     byte [by_far_call], 0
        call    read_image
        mov     si, text_int
        call    report_counts
        mov     byte [by_far_call], 1
        call    read_image
        mov     si, text_call
        call    report_counts

        cli
        mov     ax, PIT_DIVISOR_BIOS
        call    set_timer
        mov     eax, [saved_int08]
        mov     [IVT_INT08], eax
        sti
        jmp     probe_done

; set_timer: channel 0 with divisor AX.
set_timer:
        push    ax
        mov     al, PIT_CHANNEL0_SQUARE
        out     PIT_COMMAND, al
        pop     ax
        out     PIT_CHANNEL0, al
        mov     al, ah
        out     PIT_CHANNEL0, al
        ret

; read_image: every image sector in turn into BUFFER, each checked.
read_image:
        mov     di, count_read
        mov     cx, COUNTS
        xor     ax, ax
        rep     stosw
        mov     word [first_bad], 0FFFFh
        xor     bp, bp                          ; BP = image sector
.sector:
        mov     ax, bp
        call    chs_address
        mov     bx, BUFFER
        call    request
        inc     word [count_read]
        mov     di, BUFFER
        mov     ax, bp
        call    sector_right
        je      .next
        inc     word [count_bad]
        cmp     word [first_bad], 0FFFFh
        jne     .next
        mov     [first_bad], bp
.next:
        inc     bp
        cmp     bp, IMAGE_SECTORS
        jb      .sector
        ret

; request: 02h of one sector into ES:BX = 0:BX, from the request stack, by
; INT 13h or by a far call with interrupts on (by_far_call). The result
; goes to request_result and request_flags.
; in: CX, DH as for 02h / clobbers: AX, DL
request:
        mov     [probe_sp], sp
        cli
        mov     ax, REQUEST_STACK_SEGMENT
        mov     ss, ax
        mov     sp, REQUEST_STACK_POINTER
        sti
        mov     ax, 0201h
        mov     dl, [BOOT_DRIVE]
        mov     byte [in_request], 1
        cmp     byte [by_far_call], 0
        jne     .far_call
        int     13h
        jmp     .done
.far_call:
        sti
        pushf
        call    far [IVT_INT13]
.done:
        mov     byte [in_request], 0
        mov     [request_result], ax
        pushf
        pop     word [request_flags]
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, [probe_sp]
        sti
        ret

; chs_address: CX and DH for image sector AX (18 sectors, 2 heads).
; clobbers: AX, DL
chs_address:
        mov     dl, SECTORS_PER_TRACK
        div     dl                              ; AL = track, AH = sector - 1
        inc     ah
        mov     cl, ah
        xor     ah, ah
        mov     dl, HEADS
        div     dl                              ; AL = cylinder, AH = head
        mov     ch, al
        mov     dh, ah
        ret

; sector_right: ZF set when the request succeeded, kept the interrupt flag
; and the sector at ES:DI is image sector AX: the probe's own bytes for its
; sectors, else the pattern.
; clobbers: EAX, CX, SI, DI
sector_right:
        cmp     word [request_result], 0001h
        jne     .done
        test    byte [request_flags], FLAG_CARRY
        jnz     .done
        call    interrupt_flag_kept
        jnz     .done
        cmp     ax, PROBE_SECTORS
        jb      .probe
        movzx   eax, ax
        add     eax, IMAGE_TAG
        mov     cx, SECTOR_DWORDS
        repe    scasd
        ret
.probe:
        mov     si, ax
        shl     si, 9
        add     si, 7C00h
        mov     cx, SECTOR_DWORDS
        repe    cmpsd
.done:
        ret

; timer: IRQ 0. Ends the interrupt at once (so the disk's own interrupt can
; come while the request below waits), then, unless its previous request is
; still running, moves to its own stack and reads the next sector of its
; sequence through the emulated drive.
timer:
        push    ax
        mov     al, PIC_END_OF_INTERRUPT
        out     PIC_COMMAND, al
        cmp     byte [cs:timer_busy], 0
        jne     .leave
        mov     byte [cs:timer_busy], 1
        mov     [cs:timer_sp], sp
        mov     [cs:timer_ss], ss
        mov     ax, TIMER_STACK_SEGMENT
        mov     ss, ax
        mov     sp, TIMER_STACK_POINTER
        pushad
        push    ds
        push    es
        cld
        xor     ax, ax
        mov     ds, ax
        mov     es, ax
        ; The request result goes where the probe keeps its own; keep that.
        push    dword [request_result]
        inc     word [count_nested]
        cmp     byte [in_request], 0
        je      .read
        inc     word [count_inside]
        call    parameters_right
        je      .leave_stack
        inc     word [count_nested_bad]
        jmp     .leave_stack
.read:
        mov     ax, [nested_sector]
        push    ax
        call    chs_address
        mov     bx, TIMER_BUFFER
        mov     ax, 0201h
        mov     dl, [BOOT_DRIVE]
        int     13h
        mov     [request_result], ax
        pushf
        pop     word [request_flags]
        pop     ax
        mov     di, TIMER_BUFFER
        push    ax
        call    sector_right
        pop     ax
        je      .right
        inc     word [count_nested_bad]
.right:
        add     ax, NESTED_STEP
        cmp     ax, IMAGE_SECTORS
        jb      .store
        sub     ax, IMAGE_SECTORS - PROBE_SECTORS
.store:
        mov     [nested_sector], ax
.leave_stack:
        pop     dword [request_result]
        pop     es
        pop     ds
        popad
        mov     ss, [cs:timer_ss]
        mov     sp, [cs:timer_sp]
        mov     byte [cs:timer_busy], 0
.leave:
        pop     ax
        iret

; parameters_right: 08h on the boot drive; ZF set when the answer is the
; 1.44 MB image's: AX = 0000h, BX = 0004h, CX = 4F12h, DH = 01h, ES:DI = the
; INT 1Eh vector, carry clear, the interrupt flag kept.
; clobbers: AX, BX, CX, DX, DI, ES
parameters_right:
        mov     ah, 08h
        mov     dl, [BOOT_DRIVE]
        int     13h
        pushf
        pop     word [request_flags]
        jc      .wrong
        test    ax, ax
        jnz     .done
        cmp     bx, 0004h
        jne     .done
        cmp     cx, 4F12h
        jne     .done
        cmp     dh, 01h
        jne     .done
        cmp     di, [IVT_INT1E]
        jne     .done
        mov     ax, es
        cmp     ax, [IVT_INT1E + 2]
        jne     .done
        call    interrupt_flag_kept
.done:
        ret
.wrong:
        or      ax, 1                           ; ZF clear
        ret

; interrupt_flag_kept: ZF set when request_flags carry the interrupt flag
; that the requester has now.
; clobbers: CX
interrupt_flag_kept:
        pushf
        pop     cx
        xor     cx, [request_flags]
        test    cx, FLAG_INTERRUPT
        ret

; report_counts: "<name> n=.. bad=.. first=.. nested=.. inside=.. nbad=..".
; in: SI = name
report_counts:
        call    serial_puts
        mov     si, text_counts
        mov     bx, count_read
.field:
        call    serial_puts
        mov     ax, [bx]
        call    serial_hex16
        add     bx, 2
        cmp     bx, count_read + COUNTS * 2
        jb      .field
        jmp     report_line_end

text_int        db "int", 0
text_call       db "call", 0
text_counts     db " n=", 0, " bad=", 0, " first=", 0, " nested=", 0, " inside=", 0, " nbad=", 0

%include "probe_end.inc"
