// Shared by the sender files: template lookup, filling and the channels.
#pragma once

#include <initializer_list>
#include <string>

#include "core/indications.h"

// The run-time template of `index`, or null when missing or empty.
const char *ind_template(int index);
// Fills template `index`; false (nothing to send) when it is missing.
bool ind_build(std::string *out, int index, std::initializer_list<IndField> fields);
// Command pseudo-terminal.
void ind_out_cmd(const std::string &line);
// Second pseudo-terminal; skipped in link mode 2 (logged with `who`).
void ind_out_2nd(const char *who, const std::string &line);
// Command pseudo-terminal, then the second one.
void ind_out_both(const char *who, const std::string &line);
// Builds and sends template `index` on the command pseudo-terminal.
void ind_send_cmd(int index, std::initializer_list<IndField> fields);
// Copies at most size - 1 characters and terminates.
void ind_copy(char *dst, size_t size, const char *src);
