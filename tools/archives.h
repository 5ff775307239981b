/* SPDX-License-Identifier: MIT */
// --archives: a tar (plain or compressed) or zip file is read as its
// members, each probed or checked as its bytes pass, through libarchive.
// A build without libarchive has no archives: archives_supported() says so.
#ifndef QOR_PROBE_ARCHIVE_H
#define QOR_PROBE_ARCHIVE_H

#include "report.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qor_probe {

struct Settings;
struct Libarchive;

// This build reads archives.
bool archives_supported();

// The member answers of the archives read, kept in a memory file until
// they are told: a worker process appends an archive's records, under a
// lock of the whole file, where the parent reads them. An archive's own
// answer (Answer::archive) tells where its records are. It loads
// libarchive too: only a run that reads archives pays for loading it and
// the libraries it needs.
class MemberRecords {
  public:
    MemberRecords();
    MemberRecords(const MemberRecords &) = delete;
    MemberRecords &operator=(const MemberRecords &) = delete;
    ~MemberRecords();
    // The memory file could be made and libarchive loaded; else no archive
    // is read, and why() says why.
    bool ready() const { return fd_ >= 0 && library_; }
    const char *why() const { return why_.c_str(); }
    const Libarchive &library() const { return *library_; }
    // Appends records (made by the Recorder below) and returns the answer
    // that tells them: Answer::archive with the offset in end and the
    // size in read; or an error, when the file could not take them.
    Answer append(const std::string &records) const;
    // Tells each record of archive, named name, and frees their room.
    ExitStatus tell(Report &report, const char *name, const Answer &archive) const;

  private:
    int fd_;
    std::unique_ptr<Libarchive> library_;
    std::string why_;
};

// Reads fd as an archive when its first bytes are those of one: true, with
// the answer that tells its members (or why it could not be read). False
// when it is no archive: a regular file is then back where it stood, and
// head empty; the head bytes read from any other are handed back in head,
// for the probe of the file as itself.
bool read_archive(int fd, bool regular, const Settings &settings, Answer &answer,
                  std::string &head);

// The probe or check of a file that is no archive, whose first bytes were
// read into head: fed those first, then what fd holds.
Answer probe_after_head(int fd, const std::string &head, const Settings &settings);

} // namespace qor_probe

#endif
