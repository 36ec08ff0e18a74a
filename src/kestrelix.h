// Entry point, start-up and shutdown, build constants and the signal requests.
#pragma once

#include <csignal>

#include "broker.h"

// The broker state of the running process, owned by the entry point, which hands a
// pointer to it to everything else. Only the log writer, which publishes log lines on
// topics, reaches it by name; the packet fuzzer drives the same state.
extern broker_db db;

extern const char kx_version[];
extern const char kx_build_date[];
extern const char kx_changeset[];

// Set by the signal handlers only, read and cleared by the main loop.
extern volatile std::sig_atomic_t keep_running;
extern volatile std::sig_atomic_t reload_requested;
extern volatile std::sig_atomic_t save_requested;
extern volatile std::sig_atomic_t dump_tree_requested;

void handle_stop_signal(int signal);
void handle_reload_signal(int signal);
void handle_save_signal(int signal);
void handle_tree_signal(int signal);

// The whole life of the broker process; returns its exit code.
int kestrelix_main(int argc, char *argv[]);
