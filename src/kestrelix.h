// Entry point, start-up and shutdown, build constants and the signal requests.
#pragma once

#include <csignal>

#include "broker.h"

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
