// The broker state of the running process by name.
#pragma once

#include "broker.h"

// Owned by the entry point, which hands a pointer to it to everything else. Only the
// log writer, which publishes log lines on topics, reaches it by name; the packet
// fuzzer and the persistence-file inspector drive the same state.
extern broker_db db;
