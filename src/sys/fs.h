#pragma once
// File-system helpers over UTF-8 path texts.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillomat::sys {

std::filesystem::path u8path(std::string_view utf8);
std::string path_text(const std::filesystem::path& p);

// Writes the whole content to a temporary name in the same directory and
// renames it into place, so a reader sees the old file or the new one, never
// a part. Throws SysError with the cause.
void write_file_atomic(const std::filesystem::path& target, std::string_view content);
// The same, for a file only the current user may read: POSIX mode 0600
// from its creation on; on Windows the folder's access applies.
void write_file_private(const std::filesystem::path& target, std::string_view content);
// The same, for a file the host serves to others (the QR image): its
// temporary is owner-only while it is written, and the file takes the mode
// any new file would (POSIX: 0666 less the umask) once it is whole.
void write_file_served(const std::filesystem::path& target, std::string_view content);
// The same as write_file_atomic, but never replaces anything already at `target` (a file, a
// folder, a link): returns false then and leaves it as it is. `owner_only`
// as write_file_private.
bool write_file_new(const std::filesystem::path& target, std::string_view content, bool owner_only = false);
// The same, and on disk before it returns (file and directory entry), for a
// record that must survive a crash of the machine too; `owner_only` as
// write_file_private.
void write_file_durable(const std::filesystem::path& target, std::string_view content, bool owner_only = false);

// Appends `content` to the existing regular file at `target` (never
// created, never through a symbolic link) in one write where it fits, and
// has it on disk before it returns. A failure may leave a part of it at the
// file's end. Throws SysError with the cause.
void append_file_durable(const std::filesystem::path& target, std::string_view content);

// Reads a whole file as bytes. Throws SysError with the cause.
std::string read_file(const std::filesystem::path& p);
// Reads the file in slices of `slice_size` bytes (only the last one may be
// shorter, possibly empty) and hands each to `consume`. Throws SysError with
// the cause when the file cannot be opened or read.
void read_file_slices(const std::filesystem::path& p, std::size_t slice_size,
                      const std::function<void(std::string_view)>& consume);

}  // namespace quillomat::sys
