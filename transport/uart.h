// Serial port to the controller: port set-up, two 2 MB rings served by a
// reader and a writer thread, the hand-over of received bytes to H5 on the
// scheduler thread (background vector 1), baud-rate switching and the raw
// H5-framed HCI Reset sent by a restarted service.
//
// The rings are reachable without the threads (uartRxRingPut /
// uartTxRingTake) so that the layers above can be driven byte-exactly by
// tests; the threads do exactly the same operations on the port.
#pragma once

#include <cstddef>
#include <cstdint>

struct SchedInstance;

#define UART_RING_SIZE 2097152u
#define UART_READ_CHUNK 1024u
// Most bytes handed to the H5 receiver per vector call.
#define UART_RX_HANDOFF_MAX 2038u
#define UART_RESET_PKT_LEN 11u
#define UART_RESET_WAIT_US 50000u
#define UART_BAUD_FLUSH_WAIT_US 20000u
#define UART_READER_IDLE_US 20u
#define UART_STOP_WAIT_US 20000u
#define UART_STOP_RETRY_US 10000u
#define UART_STOP_TRIES 100

// One H5 frame: reliable HCI Reset, sequence 7, acknowledgement 6, with CRC.
extern const uint8_t uart_hci_reset_pkt[UART_RESET_PKT_LEN];

// Starts the controller transport: port (when a path is given), ring and
// vector set-up, H5 link initialisation, threads. Result of UartDrv_Start.
int hciTransportStart(uint32_t baud, const char *path);
void hciTransportStop();

// Opens and configures the port; a port that cannot be opened or read ends
// the process (exit 0).
void UartDrv_Configure(uint32_t baud, const char *path);
void UartDrv_sendhci_reset(uint32_t baud, const char *path);
void change_baudrate(uint32_t baud);
void uartRegisterInterrupts();
// 1 when both threads were started, 0 when one still runs or cannot start.
int UartDrv_Start();
void UartDrv_Stop();
// Queues bytes for the writer; 0 (and *queued 0) when the ring lacks room
// for all of them. Scheduler thread only.
int UartDrv_Tx(const uint8_t *bytes, uint32_t len, uint32_t *queued);
// Writes every byte, retrying EINTR/EAGAIN; 0, or -1 on another error.
int bt_send_data(int fd, const uint8_t *bytes, size_t len);

// termios speed constant of a rate, -1 when the rate has none.
long uartBaudCode(uint32_t baud);

// Background vector 1: hands received bytes to the H5 receiver.
void uartRxInterrupt(SchedInstance *inst);

// Port descriptor (-1 when closed) and current rate.
int uart_fd();
uint32_t uart_cur_baud();
// The debug flag as it was when the threads started; gates the trace.
int uart_trace_switch();
void uart_set_trace_switch(int on);

// Ring access in place of the threads (tests, benchmarks).
// Stores up to len bytes in the receive ring (as one reader pass would,
// bounded by the free room and the ring end); returns the count stored.
uint32_t uartRxRingPut(const uint8_t *bytes, uint32_t len);
uint32_t uartRxPending();
// Takes up to max waiting bytes from the transmit ring; returns the count.
uint32_t uartTxRingTake(uint8_t *out, uint32_t max);
uint32_t uartTxPending();
