#pragma once

#include <cstdint>

// The node /dev/spidev1.0: the descriptors opened on it, the device and MCU behind
// them, and the answer to each request. Results are values or negative errnos.

bool sim_node_is_path(const char *path);
bool sim_node_is_fd(int fd);

// A new descriptor of the node, opened with `flags` (only O_CLOEXEC matters).
int sim_node_open(int flags);

// flock() on a descriptor of the node: on the file named by SPI_SIM_LOCK, which stands for the one
// node every process shares, or else on the descriptor itself, a node of this process's own.
int sim_node_flock(int fd, int operation);

// Closes a descriptor of the node; close()'s own result, with errno as close left it.
int sim_node_close(int fd);

// The kernel takes the request as a 32-bit number.
int sim_node_ioctl(uint32_t cmd, void *arg);

// Whether a write to the record failed at some point in this process.
bool sim_node_record_failed(void);
