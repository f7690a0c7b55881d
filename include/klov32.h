/*
 * klov32: a half-duplex master/slave packet protocol over a serial line.
 *
 * Two interfaces. The thirteen functions of the first release (and the
 * traffic log's failure count, klov_get_log_failures) work on one
 * default line context: one master exchange, one slave role and one receive
 * decoder for the whole process, whatever number of ports it uses (the port
 * argument only selects where bytes go). Where two ports are served through
 * them, their received bytes go through that one decoder, so a packet begun
 * on one port and bytes from the other mix; poll one port at a time, each
 * until its packet is complete. Every result is a plain integer: 1 for
 * success, 0 for "nothing" or refusal, -1 for failure, or a length in
 * bytes. Nothing is allocated, nothing is thrown, nothing is locked; they
 * serve one caller at a time.
 *
 * The klov_line_* functions (at the end) work on a line context of the
 * caller's: one per port, each with its own master, slave, decoders and
 * timer, so that one process serves many lines, from one thread or one
 * thread per line. They take the same arguments with the line in place of
 * the port and give the same results, and also say why a call failed
 * (klov_line_error) and what the library decided (an observer of events).
 *
 * Pointers: each function below says which of its pointers must not be
 * NULL and which may be. A NULL pointer where the call also gives bytes to
 * read or room to write (a length or size above 0) gets the function's
 * failure result, and then nothing is read, written or changed.
 *
 * Calling convention: on 32-bit Windows every function uses __stdcall, the
 * convention of the Win32 API, so that the DLL can be called from any
 * language that calls Windows itself; the names stay undecorated in the
 * export table. On 64-bit Windows and on every other platform the
 * platform's one C convention applies.
 */
#ifndef KLOV32_H
#define KLOV32_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(KLOV32_STATIC)
#define KLOV32_API
#elif defined(KLOV32_BUILDING)
#define KLOV32_API __declspec(dllexport)
#else
#define KLOV32_API __declspec(dllimport)
#endif
#define KLOV32_CALL __stdcall
#else
#if defined(KLOV32_BUILDING)
#define KLOV32_API __attribute__((visibility("default")))
#else
#define KLOV32_API
#endif
#define KLOV32_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes. Every packet buffer the library fills holds KLOV_PACKET_MAX
 * bytes, and no more than that many of a caller's bytes are read in one
 * call. A builder takes payloads of up to KLOV_PAYLOAD_MAX
 * bytes, but a receiver accepts bodies of at most 257 bytes, so the largest
 * payload that can cross the line is KLOV_RECEIVE_PAYLOAD_MAX. */
#define KLOV_PACKET_MAX 512
#define KLOV_PAYLOAD_MAX 254
#define KLOV_RECEIVE_PAYLOAD_MAX 253
/* Every payload of at most this many bytes fits a data packet under every
 * sequence number and to every address, whatever its bytes (each of them a
 * DLE, doubled); a longer one may or may not: klov_payload_fits says. */
#define KLOV_ANY_PAYLOAD_MAX 250

/* The initialize of klov_master_initialize: the slave at this address, a
 * wait of this many milliseconds after each transmission, this many
 * retransmissions. */
#define KLOV_INIT_ADDRESS 1
#define KLOV_INIT_TIMEOUT_MS 3000
#define KLOV_INIT_RETRIES 2

/* Packet types: the low four bits of a packet's control byte. */
enum {
    TYPE_INIT = 0,    /* master: resets the slave's sequence numbering */
    TYPE_DATA = 1,    /* master: data for the slave */
    TYPE_ACK = 2,     /* slave: answer without data */
    TYPE_RESPONSE = 3 /* slave: answer with data */
};

/* ---- Lines: reasons, events and the port of a line ------------------- */

/* Why the last call on a line failed or refused (klov_line_error), and why
 * a frame was dropped (klov_event.reason). klov_error_text gives a short
 * English text for each. */
enum {
    KLOV_ERR_NONE = 0,        /* the call succeeded, or found nothing to do */
    KLOV_ERR_NO_ANSWER = 1,   /* no accepted answer after every retransmission */
    KLOV_ERR_DEVICE_LOST = 2, /* the port reported its device lost or closed */
    KLOV_ERR_BUSY = 3,        /* an exchange is still pending */
    KLOV_ERR_TOO_LONG = 4,    /* the payload does not fit a packet, or no receiver takes it */
    KLOV_ERR_ARGUMENT = 5,    /* a NULL pointer, a negative length or retries, a bad port */
    KLOV_ERR_NOT_PENDING = 6, /* polled for an answer while no exchange is pending */
    KLOV_ERR_CHECK = 7,       /* a frame failed its check sums or is too short */
    KLOV_ERR_ADDRESS = 8,     /* a frame for another address */
    KLOV_ERR_SIZE = 9,        /* a payload larger than the caller's buffer (an answer so ends
                               * the exchange), or (dropped only) a body cut at its 258th
                               * byte, its 258 bytes as the frame */
    KLOV_ERR_TYPE = 10,       /* a frame of a type this role does not take */
    KLOV_ERR_SEQUENCE = 11,   /* an answer carrying another sequence number */
    KLOV_ERR_FLUSHED = 12,    /* a frame cut short by a transmission's flush */
    KLOV_ERR_NOT_ACKED = 13,  /* an initialize answered with a payload, not acknowledged */
    KLOV_ERR_WOKEN = 14,      /* klov_line_wake ended the wait or the exchange */
    KLOV_ERR_WRITE = 15       /* the port took only part of a packet (a stalled line) */
};

/* Kinds of klov_event. */
enum {
    KLOV_EVENT_SENT = 1,          /* a packet written to the port, first transmission or not */
    KLOV_EVENT_RECEIVED = 2,      /* a complete frame read; frame is its body */
    KLOV_EVENT_RETRANSMITTED = 3, /* the master sends its packet again (a SENT follows) */
    KLOV_EVENT_EXPIRED = 4,       /* the master's response timer ran out */
    KLOV_EVENT_NEW = 5,           /* a payload handed to the application */
    KLOV_EVENT_REPEAT = 6,        /* a repeated data packet, answered from the stored answer */
    KLOV_EVENT_INIT = 7,          /* the slave took an initialize packet */
    KLOV_EVENT_DROPPED = 8        /* a frame dropped; reason says why (KLOV_ERR_*) */
};

/* What the library tells an observer. frame points to the bytes of the
 * frame concerned (a packet as written for SENT, RETRANSMITTED and EXPIRED,
 * a body without its delimiters and doubling otherwise), valid during the
 * call only; frame_length is 0 and frame NULL when there is none. address,
 * type and sequence are the frame's, or -1 when it has none. attempt is,
 * for the master's SENT, RETRANSMITTED and EXPIRED, the number of
 * retransmissions of this exchange before it (0 for the first
 * transmission). time_ms is the library's millisecond tick count (it wraps
 * modulo 2^32). payload points to the frame's payload, its DLE doubling
 * undone (the bytes between the control byte and the last two bytes of a
 * body of 4 bytes or more), valid during the call only; payload_length is
 * 0 and payload NULL when there is none. The struct may grow at its end:
 * an observer reads only the fields it knows. */
typedef struct klov_event {
    int32_t kind;
    int32_t reason;
    int32_t address;
    int32_t type;
    int32_t sequence;
    int32_t attempt;
    const uint8_t *frame;
    int32_t frame_length;
    uint32_t time_ms;
    const uint8_t *payload;
    int32_t payload_length;
} klov_event;

typedef void(KLOV32_CALL *klov_observer)(void *context, const klov_event *event);

/* A transport of the caller's, in place of a tty32 port. Each function has
 * the meaning of the tty32 call named beside it, with io in place of the
 * port. available: bytes waiting, 0 none, -1 the device is lost
 * (ttyComStatInQue). read_byte: takes one byte into the low 8 bits of
 * *cell, 1 when it took one (only 1 is a byte), 0 when none was taken, -1
 * when the device is lost (ttyReadCommByte). write: sends count bytes, the
 * number taken or -1 (ttyWriteCommBlock); after fewer than count the line
 * writes the rest, and a write that takes none of it leaves the packet short
 * (KLOV_ERR_WRITE). flush: queue 0 transmit, 1 receive; 0 or -1
 * (ttyFlushComm). wait: bytes waiting after at most timeout_ms of waiting in
 * the kernel, 0 when the time passed, -1 on loss (ttyWaitInQue); a wait that
 * gives 0 before its time is slept out by the line, up to 10 ms at a time,
 * so that it costs latency, never a spin. A function of the table that
 * calls its own line is refused as the line's observer is (see
 * klov_line_set_observer); klov_line_free from it does nothing. */
typedef struct klov_port_ops {
    int32_t(KLOV32_CALL *available)(void *io);
    int32_t(KLOV32_CALL *read_byte)(void *io, int32_t *cell);
    int32_t(KLOV32_CALL *write)(void *io, const uint8_t *data, int32_t count);
    int32_t(KLOV32_CALL *flush)(void *io, int32_t queue);
    int32_t(KLOV32_CALL *wait)(void *io, int32_t timeout_ms);
} klov_port_ops;

/* ---- Master ---------------------------------------------------------- */

/* Starts an exchange: sends one data packet to the slave at address (low 8
 * bits). timeout_ms is the wait for an answer after each transmission, retries
 * the number of retransmissions allowed; klov32(3) says how the wait counts
 * the bytes that arrive, and its bound. 1 sent; 0 when an exchange is still
 * pending or the packet cannot be built (payload over 254 bytes, negative
 * length, or too many DLE bytes for KLOV_PACKET_MAX: klov_payload_fits). data may be NULL
 * when length is 0 or less; NULL with a length above 0 gives 0 and changes
 * nothing. */
KLOV32_API int32_t KLOV32_CALL klov_send_data(int32_t port, int32_t address, uint32_t timeout_ms, int32_t retries,
                                              const uint8_t *data, int32_t length);

/* Polls for the answer to the pending exchange, taking at most 1024 bytes
 * from the port. 1: an answer arrived, its
 * payload at the start of buffer and its length in *length; 0: poll again;
 * -1: the exchange failed. length must not be NULL; buffer may be NULL
 * when buffer_size is 0 or less (then only an answer without payload is
 * accepted). A NULL length, or a NULL buffer with buffer_size above 0,
 * gives -1 without polling; the pending exchange is left as it was. */
KLOV32_API int32_t KLOV32_CALL klov_get_response(int32_t port, uint8_t *buffer, int32_t *length, int32_t buffer_size);

/* Resets the slave at address 1 (KLOV_INIT_ADDRESS) and restarts its
 * sequence numbering; blocks until the exchange ends: KLOV_INIT_RETRIES
 * retransmissions of KLOV_INIT_TIMEOUT_MS each. 1 the slave acknowledged
 * (an acknowledgement or a response without payload, with sequence number
 * 0); 0 not. Only address 1: a
 * restarted master that talks to another address must reset that slave
 * (klov_line_send_init), or it may get the previous run's answer. */
KLOV32_API int32_t KLOV32_CALL klov_master_initialize(int32_t port);

/* 1 when a data packet to address (low 8 bits) with this payload builds
 * under every sequence number (its check bytes, and so the number of DLE
 * bytes doubled, differ from one to the next) and a receiver can take its
 * payload (at most KLOV_RECEIVE_PAYLOAD_MAX bytes); 0 otherwise, and for a
 * negative length or NULL data with a length above 0. A payload that fits
 * is sent by klov_send_data whichever sequence number comes next; one that
 * does not is refused on some. Every payload of at most
 * KLOV_ANY_PAYLOAD_MAX bytes fits. */
KLOV32_API int32_t KLOV32_CALL klov_payload_fits(int32_t address, const uint8_t *data, int32_t length);

/* reset 0: the number of retransmissions since load or the last reset.
 * Any other value: sets that number to 0 and returns 1. */
KLOV32_API int32_t KLOV32_CALL klov_get_retries(int32_t reset);

/* Builds the packet that klov_send_data would send into output (room for
 * KLOV_PACKET_MAX bytes) without sending it, and ends any pending exchange.
 * The packet length, or -1 when it cannot be built. port, timeout and
 * retries are not used. output must not be NULL; data may be NULL when
 * length is 0 or less. A NULL output, or NULL data with a length above 0,
 * gives -1 and changes nothing (no sequence number is used up). */
KLOV32_API int32_t KLOV32_CALL klov_master_build_packet(int32_t port, int32_t address, uint32_t timeout_ms,
                                                        int32_t retries, const uint8_t *data, int32_t length,
                                                        uint8_t *output);

/* ---- Library ---------------------------------------------------------- */

/* Always 100. */
KLOV32_API int32_t KLOV32_CALL klov_get_dll_version(void);

/* ---- Slave over a port ------------------------------------------------ */

/* Takes at most one packet, and at most 1024 bytes, from the port. 1: new
 * data for this slave, its
 * payload at the start of buffer and its length in *length (set to 0 at
 * once otherwise). Repeats and resets are answered by the library. length
 * must not be NULL; buffer may be NULL when buffer_size is 0 or less. A
 * NULL length, or a NULL buffer with buffer_size above 0, gives 0 without
 * polling, and *length is then not written. */
KLOV32_API int32_t KLOV32_CALL klov_get_data(int32_t port, uint8_t *buffer, int32_t *length, int32_t buffer_size);

/* Sends the answer to the last delivered packet: with data when length is
 * not 0, a plain acknowledgement otherwise. The packet length, or 0 when it
 * cannot be built (then nothing is sent). data may be NULL when length is
 * 0 or less; NULL with a length above 0 gives 0, sends nothing and keeps
 * the stored answer. */
KLOV32_API int32_t KLOV32_CALL klov_send_response(int32_t port, const uint8_t *data, int32_t length);

/* Sets this slave's address and prepares its first answer. The length of
 * the prepared packet (8 or 9). port is not used. */
KLOV32_API int32_t KLOV32_CALL klov_slave_initialize(int32_t port, int32_t address);

/* ---- Packet tools ------------------------------------------------------ */

/* Builds a packet into output. The packet length (8 to output_size), or -1
 * when it cannot be built; after -1 the content of output is not a packet.
 * data may be NULL when length is 0 or less, output when output_size is 0
 * or less; NULL with a length or size above 0 gives -1 and writes
 * nothing. */
KLOV32_API int32_t KLOV32_CALL klov_make_packet(int32_t address, int32_t type, int32_t sequence, const uint8_t *data,
                                                int32_t length, uint8_t *output, int32_t output_size);

/* ---- Slave over caller buffers ---------------------------------------- */

/* Looks for a packet for this slave in the *length received bytes of buffer
 * (at most KLOV_PACKET_MAX are taken). 1: found; its payload is written to
 * the start of buffer and its length to *length. 0 otherwise; *length keeps
 * its value. port is not used. length must not be NULL; buffer may be NULL
 * only when both *length and buffer_size are 0 or less. Otherwise NULL
 * gives 0 and nothing is read or written. */
KLOV32_API int32_t KLOV32_CALL klov_validate_data(int32_t port, uint8_t *buffer, int32_t *length, int32_t buffer_size);

/* Builds the answer to the last validated packet into output (room for
 * KLOV_PACKET_MAX bytes). The packet length, or 0 when it cannot be built
 * (output is then untouched). port is not used. output must not be NULL;
 * data may be NULL when length is 0 or less. A NULL output, or NULL data
 * with a length above 0, gives 0 and keeps the stored answer. */
KLOV32_API int32_t KLOV32_CALL klov_build_response(int32_t port, const uint8_t *data, int32_t length, uint8_t *output);

/* 1 when the bytes (at most KLOV_PACKET_MAX are taken), together with what
 * earlier calls left unfinished, complete a valid packet; 0 otherwise. port
 * is not used. data may be NULL when length is 0 or less; NULL with a
 * length above 0 gives 0 and takes nothing. */
KLOV32_API int32_t KLOV32_CALL is_klov_packet(int32_t port, const uint8_t *data, int32_t length);

/* ---- Traffic log ----------------------------------------------------- */

/* reset 0: the number of traffic-log records that were lost since load or
 * the last reset: records of frames sent or received while the log directory
 * existed that the log file did not take whole (it could not be opened for
 * appending by this process, or a write fell short). Logging never changes
 * any other result; this count lets a program say that records are lost.
 * Any other value: sets that number to 0 and returns 1. */
KLOV32_API int32_t KLOV32_CALL klov_get_log_failures(int32_t reset);

/* ---- Lines ------------------------------------------------------------- */

/* A line context: the state of one serial line (master record, slave
 * record, serial and buffer decoders, response timer, retry count, the
 * line's port, its observer and last reason), about 2.7 KB (3 KB at most),
 * allocated once when it is made and never again. Lines are independent:
 * different lines may be made, used and freed on different threads at
 * once, but one line serves one thread at a time. Every line writes to the
 * one traffic log of the process, a whole record at a time. */
typedef struct klov_line klov_line;

/* A line on a tty32 port (from ttyOpenPort or ttyOpenPortEx), which stays
 * the caller's to close, after the line is freed. NULL for a negative port
 * or when memory runs out. A port closed under a line names no port: the
 * line's sends and waits then give KLOV_ERR_DEVICE_LOST, but its polls
 * (klov_line_get_data, klov_line_get_response) only find no bytes, as
 * ttyComStatInQue does, and a port opened later may get the same
 * identifier, which the line would then use. */
KLOV32_API klov_line *KLOV32_CALL klov_line_new(int32_t port);

/* A line on the caller's transport: ops (copied; all five functions must
 * be given) called with io. NULL when ops or one of its functions is NULL,
 * or when memory runs out. */
KLOV32_API klov_line *KLOV32_CALL klov_line_new_custom(const klov_port_ops *ops, void *io);

/* Re-attach: puts the line on another tty32 port (klov_line_set_port) or
 * on another transport of the caller's (klov_line_set_transport, ops as for
 * klov_line_new_custom), as after a device was lost and opened again. What
 * the line knows of its peers stays: the master's sequence number of every
 * address, the slave's address, last sequence number and stored answer,
 * the observer, and a pending exchange, which the first poll after its
 * timer has run out retransmits on the new port. What belonged to the old
 * port goes: the frame being received from it, its rate as the writes
 * showed it, a handle given with klov_line_set_handle. The old port is not
 * touched (it stays the caller's to close). 1; 0 with KLOV_ERR_ARGUMENT for
 * a negative port or an incomplete table, and for a NULL line. */
KLOV32_API int32_t KLOV32_CALL klov_line_set_port(klov_line *line, int32_t port);
KLOV32_API int32_t KLOV32_CALL klov_line_set_transport(klov_line *line, const klov_port_ops *ops, void *io);

/* The tty32 port of the line; -1 for a line on a custom transport and for a
 * NULL line. */
KLOV32_API int32_t KLOV32_CALL klov_line_port(const klov_line *line);

/* Frees the line; NULL is a no-op, and so is a call from the line's own
 * observer or transport. The port is not touched. A freed line must not be
 * used again. */
KLOV32_API void KLOV32_CALL klov_line_free(klov_line *line);

/* Why the last call on this line failed or refused: a KLOV_ERR_* value,
 * KLOV_ERR_NONE after a call that succeeded or only found nothing to do
 * (a poll that got no packet yet). KLOV_ERR_ARGUMENT for a NULL line. The
 * reason is set by the calls that send, poll, wait, build, end an exchange
 * or change the line: klov_line_send_data, _get_response, _send_init,
 * _exchange, _initialize, _wait, _cancel, _slave_initialize, _get_data,
 * _send_response, _validate_data, _build_response, _set_handle, _set_port
 * and _set_transport. The getters klov_line_get_retries (also with reset),
 * klov_line_error, klov_line_packet_kind, klov_line_port and
 * klov_line_timeout, and klov_line_set_observer and klov_line_wake, leave
 * it as the last of those set it;
 * klov_line_handle too, except that it sets KLOV_ERR_DEVICE_LOST when it
 * finds the device lost. */
KLOV32_API int32_t KLOV32_CALL klov_line_error(const klov_line *line);

/* A short English text for a KLOV_ERR_* value ("unknown error" for any
 * other); never NULL, a constant string. */
KLOV32_API const char *KLOV32_CALL klov_error_text(int32_t error);

/* Sets the observer that is told of every event of this line, on the
 * calling thread and before the call that causes it returns; a NULL fn
 * removes it. A call the observer (or a function of the line's transport)
 * makes on this line gets the result of a NULL line and changes nothing,
 * except klov_line_error, klov_line_packet_kind and klov_line_set_observer
 * (an observer may remove itself). 1, or 0 for a NULL line. With no
 * observer nothing is composed. */
KLOV32_API int32_t KLOV32_CALL klov_line_set_observer(klov_line *line, klov_observer fn, void *context);

/* Master. As klov_send_data, klov_get_response and klov_get_retries, on the
 * line, with these differences. klov_line_send_data gives 0 with
 * KLOV_ERR_BUSY while an exchange is pending, KLOV_ERR_TOO_LONG when the
 * payload is longer than a receiver takes (KLOV_RECEIVE_PAYLOAD_MAX; no
 * sequence number is used up) or does not fit a packet, KLOV_ERR_ARGUMENT
 * for NULL data with a length above 0, a negative length or negative
 * retries (then nothing is sent and no sequence number is used up),
 * KLOV_ERR_DEVICE_LOST when the port reported its device lost and
 * KLOV_ERR_WRITE when the port did not take the whole packet (the exchange
 * is then not pending). klov_line_get_response gives -1 with
 * KLOV_ERR_NO_ANSWER when the exchange failed after every retransmission,
 * KLOV_ERR_SIZE at the first answer to the exchange whose payload is
 * larger than buffer_size (the exchange ends there, with nothing sent
 * again: the slave has taken the request), KLOV_ERR_NOT_PENDING when no
 * exchange was pending and the last transmission's timeout has passed
 * (before that, as klov_get_response, a poll gives 0 or takes a late
 * matching answer), KLOV_ERR_DEVICE_LOST at once when the device is lost,
 * KLOV_ERR_WRITE when a retransmission was cut short, KLOV_ERR_ARGUMENT as
 * klov_get_response's NULL cases. klov_line_get_retries leaves the reason
 * of the last call. A NULL line gives 0, -1 and -1. */
KLOV32_API int32_t KLOV32_CALL klov_line_send_data(klov_line *line, int32_t address, uint32_t timeout_ms,
                                                   int32_t retries, const uint8_t *data, int32_t length);
KLOV32_API int32_t KLOV32_CALL klov_line_get_response(klov_line *line, uint8_t *buffer, int32_t *length,
                                                      int32_t buffer_size);
KLOV32_API int32_t KLOV32_CALL klov_line_get_retries(klov_line *line, int32_t reset);

/* Starts the initialize (reset) exchange of the slave at address, any
 * address (low 8 bits), without blocking: the initialize packet goes out
 * under sequence number 0 and the exchange is pending like a data exchange,
 * completed by klov_line_get_response (1 when the slave acknowledged, by
 * klov_master_initialize's rule, in klov32(3); -1 after retries
 * retransmissions of timeout_ms each, with KLOV_ERR_NOT_ACKED when it
 * answered only with data). The next data packet for that address carries
 * sequence number 1. 1 sent; 0 with KLOV_ERR_BUSY while an exchange is pending (it
 * is not abandoned), KLOV_ERR_ARGUMENT for negative retries (nothing is
 * sent), KLOV_ERR_DEVICE_LOST or KLOV_ERR_WRITE. */
KLOV32_API int32_t KLOV32_CALL klov_line_send_init(klov_line *line, int32_t address, uint32_t timeout_ms,
                                                   int32_t retries);

/* A whole exchange: klov_line_send_data, then klov_line_get_response until
 * it ends, waiting in the kernel between polls (the port's wait: tty32's
 * ttyWaitInQue, or ops->wait) until bytes come or the response timer runs
 * out. The whole call takes at most (retries + 2) x timeout_ms, on a port
 * whose calls keep to their own bounds (tty32's do; a transport's write or
 * wait that blocks longer than asked holds the call that long). 1 with the
 * answer's payload in answer and its length in *answer_length; -1 when it
 * failed or was refused, with the reason of klov_line_send_data or
 * klov_line_get_response. answer_length must not be NULL; answer may be
 * NULL when answer_size is 0 or less. */
KLOV32_API int32_t KLOV32_CALL klov_line_exchange(klov_line *line, int32_t address, const uint8_t *data, int32_t length,
                                                  uint8_t *answer, int32_t *answer_length, int32_t answer_size,
                                                  uint32_t timeout_ms, int32_t retries);

/* A whole initialize exchange: klov_line_send_init, then
 * klov_line_get_response until it ends, waiting as klov_line_exchange does
 * and within the same bound. 1 when the slave acknowledged (the rule of
 * klov_line_send_init); -1 when it failed or was refused, with the reason of
 * klov_line_send_init or klov_line_get_response (KLOV_ERR_NOT_ACKED when it
 * answered only with data). klov_line_initialize(line, KLOV_INIT_ADDRESS,
 * KLOV_INIT_TIMEOUT_MS, KLOV_INIT_RETRIES) gives the verdict of
 * klov_master_initialize on the line, without abandoning a pending
 * exchange. */
KLOV32_API int32_t KLOV32_CALL klov_line_initialize(klov_line *line, int32_t address, uint32_t timeout_ms,
                                                    int32_t retries);

/* One slice of a caller's own poll loop: waits in the kernel (the port's
 * wait) until bytes come, the response timer of a pending exchange runs
 * out, or max_ms pass, whichever is first, so that a caller that polls
 * klov_line_get_response or klov_line_get_data between such waits can
 * check for its own stop requests (a signal, a flag) every max_ms without
 * a retransmission coming late. The bytes waiting then, 0 when the time
 * passed; -1 with KLOV_ERR_DEVICE_LOST when the device is lost, with
 * KLOV_ERR_ARGUMENT for a negative max_ms or a NULL line. A port that says
 * bytes wait but gives none to the poll after it makes the next wait
 * sleep a millisecond, not return at once. */
KLOV32_API int32_t KLOV32_CALL klov_line_wait(klov_line *line, int32_t max_ms);

/* Ends the pending exchange (data or initialize) without sending anything
 * more, for a caller that stops waiting for its answer: the line then takes
 * the next klov_line_send_data or klov_line_send_init at once, under the
 * next sequence number, so that a late answer to the cancelled packet is
 * dropped as one with another sequence number once the next exchange has
 * started. 1 when an exchange was pending, 0 otherwise and for a NULL
 * line. */
KLOV32_API int32_t KLOV32_CALL klov_line_cancel(klov_line *line);

/* Makes a thread blocked in klov_line_wait or klov_line_exchange on this
 * line return at once (a shutdown, a cancel from another thread): the wait
 * gives 0 and the exchange -1, both with KLOV_ERR_WOKEN, and the exchange
 * is ended as klov_line_cancel ends it. A wake that finds no such call
 * running is kept for the next one, which returns at once (an exchange then
 * sends nothing); several wakes before it count as one. 1, 0 for a NULL
 * line.
 *
 * Threads: this is the one call that may be made on a line from another
 * thread while the line's own thread uses it (also from a POSIX signal
 * handler); every other call on a line is made from one thread at a time,
 * and klov_line_free only after the woken call has returned. The line's
 * first wait makes its wake handle (an eventfd, or a pipe, on POSIX; an
 * event on Windows), which klov_line_free closes. Where the system has none
 * to give, or on a custom transport without a handle, a wake takes effect
 * when the port's own wait returns. */
KLOV32_API int32_t KLOV32_CALL klov_line_wake(klov_line *line);

/* ---- Lines in an event loop ------------------------------------------- */

/* One thread serves many lines with poll, epoll, libuv or asyncio: for each
 * line it waits on the line's handle and for the line's deadline, and then
 * makes the call that does the line's due work without waiting:
 * klov_line_get_response for a master with a pending exchange (it takes the
 * bytes that came, retransmits when the response timer has run out, and
 * ends the exchange after the last retransmission), klov_line_get_data for
 * a slave. Starting an exchange (klov_line_send_data, klov_line_send_init)
 * and answering (klov_line_send_response) do not wait either on a tty32
 * port. The loop, for each turn:
 *
 *     t = klov_line_timeout(line);   -1 none, 0 due now, else ms
 *     h = klov_line_handle(line);    wait for h readable, at most t ms
 *     ...wait on every line's h at once, for the smallest t...
 *     then, for a line whose h is ready or whose t has passed:
 *         klov_line_get_response(...)   or   klov_line_get_data(...)
 *
 * Ask for both again before every wait: the timeout changes with every
 * call, and 0 says that bytes already wait inside tty32 (or a lost device's
 * report does), which waiting on the handle would miss. */

/* The handle to wait on for the line's received bytes: on POSIX a file
 * descriptor to poll for reading (a hangup shows as POLLHUP: the due call
 * then reports KLOV_ERR_DEVICE_LOST); on Windows an event handle for
 * WaitForMultipleObjects, which tty32 sets when a byte arrives (by a read
 * of one byte that it starts; a network line has no such handle there).
 * The handle stays the port's: never read, reset or close it. For a
 * custom transport the handle given with klov_line_set_handle. -1 when
 * there is none (then wait by klov_line_timeout alone, or poll the line),
 * for a NULL line, and with KLOV_ERR_DEVICE_LOST when the device is lost.
 * On Windows the call may start that read: call it from the line's thread,
 * before each wait. */
KLOV32_API intptr_t KLOV32_CALL klov_line_handle(klov_line *line);

/* The milliseconds until the line's next deadline: the response timer of a
 * pending exchange, which starts when the packet's last byte has left the
 * line and at whose end the due call retransmits or ends the exchange. 0
 * when the due call has work now: bytes already wait in tty32's own buffer
 * (or, on a custom transport without a handle, its available count is
 * above 0), the timer has run out, or the device is lost (the due call
 * reports it; stop waiting on the line then, as its handle stays ready).
 * -1 when the line has no deadline (no exchange pending, a slave, a timer
 * of 2^32 - 1 ms), and for a NULL line. */
KLOV32_API int32_t KLOV32_CALL klov_line_timeout(klov_line *line);

/* Gives a line on a custom transport (klov_line_new_custom) the OS handle
 * that is ready while bytes wait at the transport (a descriptor that polls
 * readable, or a waitable handle on Windows, level-triggered: ready for as
 * long as available would give more than 0), so that klov_line_handle gives
 * it to an event loop and klov_line_wait and klov_line_exchange wait on it
 * in the kernel, beside the wake of klov_line_wake, instead of calling the
 * transport's wait. -1 takes it back. The table of functions does not
 * change: callers built with it keep working. 1; 0 with KLOV_ERR_ARGUMENT
 * for a line on a tty32 port (which has its own) or a handle below -1, and
 * for a NULL line. */
KLOV32_API int32_t KLOV32_CALL klov_line_set_handle(klov_line *line, intptr_t handle);

/* Slave. As klov_slave_initialize, klov_get_data and klov_send_response,
 * on the line. klov_line_get_data gives 0 with KLOV_ERR_DEVICE_LOST when
 * the device is lost, KLOV_ERR_WRITE when the answer to a repeat was cut
 * short (KLOV_ERR_NONE for every other 0: nothing new, a repeat or an
 * initialize answered, a packet dropped; klov_line_packet_kind and the
 * observer tell which). klov_line_send_response gives 0 with
 * KLOV_ERR_TOO_LONG (also for a payload longer than a receiver takes,
 * KLOV_RECEIVE_PAYLOAD_MAX: nothing is sent and no answer is left for a
 * repeat, as after any answer that does not build), KLOV_ERR_ARGUMENT (also
 * for a negative length: the stored answer stays), KLOV_ERR_DEVICE_LOST or
 * KLOV_ERR_WRITE (the answer is stored whole for a repeat). A NULL line
 * gives 0. */
KLOV32_API int32_t KLOV32_CALL klov_line_slave_initialize(klov_line *line, int32_t address);
KLOV32_API int32_t KLOV32_CALL klov_line_get_data(klov_line *line, uint8_t *buffer, int32_t *length,
                                                  int32_t buffer_size);
KLOV32_API int32_t KLOV32_CALL klov_line_send_response(klov_line *line, const uint8_t *data, int32_t length);

/* Slave over caller buffers: as klov_validate_data and klov_build_response,
 * on the line's own buffer decoder and slave record. klov_line_validate_data
 * gives 1 for an initialize, a repeat and new data alike, as
 * klov_validate_data does; klov_line_packet_kind tells them apart, and
 * klov32(3) says how to answer each. klov_line_build_response gives 0 with
 * KLOV_ERR_TOO_LONG (as klov_line_send_response's) or KLOV_ERR_ARGUMENT
 * (NULL output, NULL data with a length above 0, a negative length). */
KLOV32_API int32_t KLOV32_CALL klov_line_validate_data(klov_line *line, uint8_t *buffer, int32_t *length,
                                                       int32_t buffer_size);
KLOV32_API int32_t KLOV32_CALL klov_line_build_response(klov_line *line, const uint8_t *data, int32_t length,
                                                        uint8_t *output);

/* What the last klov_line_get_data or klov_line_validate_data did with the
 * packet it took: KLOV_EVENT_NEW (handed over), KLOV_EVENT_REPEAT (a data
 * packet with the sequence number last accepted), KLOV_EVENT_INIT or
 * KLOV_EVENT_DROPPED (not for this slave, or not valid); 0 when it took no
 * complete packet, and for a NULL line. */
KLOV32_API int32_t KLOV32_CALL klov_line_packet_kind(const klov_line *line);

/* ---- Frames in wire bytes --------------------------------------------- */

/* One frame that klov_find_frame found. */
typedef struct klov_wire_frame {
    int32_t offset;         /* where its DLE STX begins in the bytes searched */
    int32_t size;           /* its bytes there, DLE STX to DLE ETX */
    int32_t address;        /* the address byte; -1 for an empty body */
    int32_t type;           /* the control byte's low 4 bits; -1 for a body under 2 bytes */
    int32_t sequence;       /* its high 4 bits; -1 for a body under 2 bytes */
    int32_t ok;             /* 1: a body of 4 to 257 bytes whose two check bytes are right */
    int32_t payload_length; /* the bytes between the control byte and the check bytes */
    uint8_t payload[KLOV_RECEIVE_PAYLOAD_MAX];
} klov_wire_frame;

/* Frames the bytes data[from] to data[length - 1] as a receiver does,
 * from a fresh decoder: a DLE STX starts a frame and drops an unfinished
 * one, a DLE ETX ends it, a body is dropped at its 258th byte, bytes
 * outside a frame are skipped. Fills *frame with the first frame that
 * completes, damaged or not (ok tells), and returns the offset behind its
 * DLE ETX, from which the next search continues the same run; 0 when no
 * frame completes; -1 for a NULL frame, NULL data with a length above 0,
 * a negative length, or from outside 0 to length. Any length is read;
 * nothing is kept between calls, so it may be called from any thread. */
KLOV32_API int32_t KLOV32_CALL klov_find_frame(const uint8_t *data, int32_t length, int32_t from,
                                               klov_wire_frame *frame);

#ifdef __cplusplus
}
#endif

#endif /* KLOV32_H */
