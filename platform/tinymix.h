// Stand-in for the tinyalsa mixer of sound card 0, over the text file
// "/stub/audio/mixer_card0.txt" under the root: one control per line,
//   <numeric id> [ro] <value> [<value>...]
// ('#' starts a comment line; "ro" marks a read-only control). The file is
// read at open and rewritten whole (temporary file, sync, rename) on every
// set, so a test reads back what the service set. A missing or malformed
// file fails the open (errno ENOENT or EINVAL), an unknown id gives no
// control, a set of a read-only control fails with EPERM.
#pragma once

struct mixer;
struct mixer_ctl;

struct mixer *mixer_open(unsigned int card);
void mixer_close(struct mixer *mixer);
struct mixer_ctl *mixer_get_ctl(struct mixer *mixer, unsigned int id);
unsigned int mixer_ctl_get_num_values(const struct mixer_ctl *ctl);
// 0, or -1 with errno set.
int mixer_ctl_set_value(struct mixer_ctl *ctl, unsigned int index, int value);
// The value, or -EINVAL for an index out of range.
int mixer_ctl_get_value(const struct mixer_ctl *ctl, unsigned int index);
