// Named target sets: the chosen targets and analysis switches kept under a
// name ("Client X: broadcast + web"), so that they can be picked again in
// one click.
//
// Storage. One small JSON file, {"sets": [TargetSet, ...]} in the order the
// sets were first saved, replaced whole on every change (atomic_file.h), so
// a reader never sees half a file. A missing file is the empty list; its
// folder is created at the first save. Every change reads, changes and
// replaces the file under a lock that other processes honour as well
// (StateFileLock, files.h): two servers over one data folder keep every set
// either of them acknowledged.
//
// Reading checks what it reads: a file that is not JSON or holds no "sets"
// list, and a set whose members are not of the kinds a save takes (a name
// that is not a text, "specs" that is not a list of texts...), make the
// file damaged. Listing, renaming and deleting refuse a damaged file, naming
// every fault; they never act on part of it. A save does not overwrite it:
// the file is moved aside whole, as "target-sets.json.damaged-TIME" (UTC,
// to the second), and the new file holds the sets that could be read and
// the saved one.
//
// TargetSet records, keys in this order: name, specs (saved spec file
// names), compose (composed targets), library (library ids), loudness, qc;
// the same members, under the same names, as a validation request takes.
//
// Names are trimmed of white space at both ends and must then be 1 to 80
// characters long and hold no NUL character. Two names are the same when
// they are equal after Unicode lower-casing.
//
// Failure: ValueError (400) with the code "bad_name" (field "name"),
// "duplicate_name" (field "name") or "bad_target_set" (the field at fault)
// for a request that cannot be stored; NotFoundError with the code
// "target_set_not_found" for a name that names no set; std::runtime_error
// naming the file and every fault when it is damaged; StateFileError when it
// cannot be read or locked ("target sets file PATH is not a regular file"
// for a FIFO or a device in its place, answered at once, never read);
// std::system_error when it cannot be written. A file that cannot be read
// is left as it is.
//
// Thread-safety: every function may be called from any thread, in any
// number of processes; the changes are serialised within the process and
// across processes.
#pragma once

#include "core/json.h"

#include <filesystem>

namespace corvane {

// "target-sets.json" in the data directory.
std::filesystem::path default_target_sets_file();

// The stored sets, as a list of TargetSet.
Json list_target_sets(const std::filesystem::path& file);

// Stores the set a request body describes: {name, specs, compose, library,
// loudness, qc, replace}. The three lists default to empty, loudness to
// true, qc to false. A name already taken is refused unless `replace` is
// true; the set then takes the old one's place. Gives the stored TargetSet.
Json save_target_set(const Json& body, const std::filesystem::path& file);

// {name, new_name}: renames a set; gives the renamed TargetSet. Renaming to
// the set's own name in another case is allowed.
Json rename_target_set(const Json& body, const std::filesystem::path& file);

// {name}: deletes the set; false when no set has that name.
bool delete_target_set(const Json& body, const std::filesystem::path& file);

}  // namespace corvane
