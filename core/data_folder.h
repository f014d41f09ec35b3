// The service's data folder: its preparation at start, and what an
// interrupted rewrite of one of its files leaves behind. A rewrite puts the
// new contents in NAME + REWRITE_TEMP_SUFFIX (mkstemp fills in the six X) in
// the same folder and renames it over NAME; a power cut or a kill between
// the two leaves the temporary for good.
#pragma once

#define REWRITE_TEMP_SUFFIX ".XXXXXX"

// Creates the data folder (0777) and an empty bt_conf.ini (0666) when they
// are missing, after removing what interrupted rewrites left there.
void prepare_data_folder();

// Removes from the data folder the temporaries of every file that is
// rewritten by rename. Run at start, before anything writes there.
void remove_data_folder_leftovers();

// Removes from `dir` every regular file named `name` + "." + six letters or
// digits. Links, folders and every other name are left alone. The number
// removed, -1 when the folder cannot be read.
int remove_rewrite_leftovers(const char *dir, const char *name);
