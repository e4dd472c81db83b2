#pragma once

#include <atomic>
#include <cstdint>
#include <linux/spi/spidev.h>
#include <string>

// The record file: one line per event on the node, appended with write(2) so
// that every line is on disk even if the process ends abruptly.
struct SimRecord {
    int fd = -1;                     // -1: no record open
    std::string path;                // SPI_SIM_RECORD, for the failure message
    // A write failed: reported once, kept across reopening; read without the node's lock as the
    // process exits.
    std::atomic<bool> has_failed{false};
};

// Opens (creates, appends to) `path`; false with errno set when it cannot.
bool sim_record_open(SimRecord *pRecord, const std::string &path);
void sim_record_close(SimRecord *pRecord);

// Appends `text` when a record is open. The first write that fails is reported on
// standard error; the record then holds what was written before it.
void sim_record_write(SimRecord *pRecord, const std::string &text);

// The lines of the record, each with its newline. `result` is the request's
// return value or a negative errno.
std::string sim_record_open_line(const char *path, long result);
std::string sim_record_close_line(int fd);
std::string sim_record_setup_line(const char *request_name, const std::string &value, long result);
std::string sim_record_unknown_line(uint32_t cmd, long result);
std::string sim_record_message_line(uint64_t message, uint32_t transfer_count, long result);
std::string sim_record_transfer_line(uint64_t message, uint32_t index, const spi_ioc_transfer &x);

// " = R" for a result, " = -1 ENAME" for a negative errno.
std::string sim_record_result(long result);

// Lower-case hex of len bytes, "-" for no buffer.
std::string sim_record_hex(const unsigned char *data, unsigned long len);
