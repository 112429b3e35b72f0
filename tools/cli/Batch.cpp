/*
 * Turns a CSV list of photos and eye positions into corrected files in one folder, working on
 * several photos in parallel. RunBatch reads the text, gathers its rows into one entry per listed
 * path, refuses lists whose output names clash, then hands this run's share to Batch. Each worker
 * thread claims the next index, corrects that photo outside the lock and records the outcome under
 * it, so results can be printed in list order. Failures of single photos travel as text inside
 * their outcome instead of ending the run. Signals must be blocked before any worker starts, which
 * is why the interrupt watcher is created first and outlives the workers.
 */
#include "tools/cli/Batch.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include "tools/cli/Commands.h"
#include "tools/cli/Report.h"
#include "tools/edit/FilterRun.h"
#include "tools/edit/FixPhoto.h"
#include "tools/files/AtomicFile.h"

namespace redeye::tool {

namespace {

namespace fs = std::filesystem;

// The status words of the summary and the JSON, a photo's worst eye or "failed".
constexpr const char* kFailed = "failed";

// Accepts plain decimals only, with blanks around them: " +12.5 " gives 12.5, while "1e3" and
// "12px" fail because parsing stops before the end of the field. On failure *value may already
// hold the digits read so far, so callers must not use it.
bool ParseCoordinate(const std::string& field, double* value) {
  size_t first = field.find_first_not_of(" \t");
  size_t last = field.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  const char* begin = field.data() + first;
  const char* end = field.data() + last + 1;
  // from_chars takes a minus sign but no leading plus, so the plus is stepped over here.
  if (*begin == '+') ++begin;
  auto result = std::from_chars(begin, end, *value, std::chars_format::fixed);
  // The finite check is needed because from_chars also reads words such as "inf" and "nan".
  return result.ec == std::errc() && result.ptr == end && std::isfinite(*value);
}

// Changes ASCII letters only, whatever the locale; bytes of UTF-8 sequences pass through as they
// are.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

struct CsvRecord {
  size_t line = 0;  // where it starts
  std::vector<std::string> fields;
  bool unterminated = false;  // a quoted field ran to the end of the text
};

// RFC 4180 records; a lone LF ends a record as CRLF does.
std::vector<CsvRecord> SplitCsv(const std::string& text) {
  std::vector<CsvRecord> records;
  size_t line = 1;
  size_t at = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;  // a byte-order mark some spreadsheets write
  while (at < text.size()) {
    CsvRecord record;
    record.line = line;
    std::string field;
    bool endOfRecord = false;
    while (!endOfRecord) {
      // A quote opens a quoted field only as the field's first character; later in an unquoted
      // field it is ordinary text.
      if (at < text.size() && text[at] == '"') {
        ++at;
        for (;;) {
          if (at >= text.size()) {
            record.unterminated = true;
            break;
          }
          char c = text[at++];
          if (c == '"') {
            // Two quotes in a row stand for one: "a""b" in quotes is read as a"b. A single one
            // closes the field.
            if (at < text.size() && text[at] == '"') {
              field += '"';
              ++at;
            } else {
              break;
            }
          } else {
            // Line breaks inside quotes belong to the field but still count, so later records
            // report their true line in the file.
            if (c == '\n') ++line;
            field += c;
          }
        }
        // Anything after the closing quote up to the separator is kept as written.
      }
      while (at < text.size() && text[at] != ',' && text[at] != '\n' && text[at] != '\r') field += text[at++];
      record.fields.push_back(field);
      field.clear();
      if (at >= text.size()) {
        endOfRecord = true;
      } else if (text[at] == ',') {
        ++at;
      } else {
        // CR, LF and CRLF each end the record once, and the pair counts as a single line.
        if (text[at] == '\r') ++at;
        if (at < text.size() && text[at] == '\n') ++at;
        ++line;
        endOfRecord = true;
      }
    }
    // A blank line is no record.
    if (record.fields.size() == 1 && Trimmed(record.fields[0]).empty() && !record.unterminated) continue;
    records.push_back(std::move(record));
  }
  return records;
}

// What became of one photo.
struct PhotoOutcome {
  // Stays false for photos that no worker claimed, as the outcomes are created in advance with
  // this default.
  bool done = false;         // corrected, or failed for good (not left undone by an interrupt)
  std::string status;        // StatusName(...) or "failed"
  std::string output;
  std::string error;
  std::vector<EyeResult> eyes;
};

std::string EyeJson(const EyeResult& eye) {
  char redLeft[32];
  // to_chars writes a point as the decimal sign in any locale, as JSON requires, but adds no
  // terminating zero; the string is therefore built from the start and end pointers. 0.25 becomes
  // 0.250.
  auto end = std::to_chars(redLeft, redLeft + sizeof redLeft, eye.redLeft, std::chars_format::fixed, 3).ptr;
  std::string json = "{\"index\": " + std::to_string(eye.index) + ", \"mark\": " + JsonString(eye.markText) +
                     ", \"column\": " + std::to_string(eye.column) + ", \"row\": " + std::to_string(eye.row) +
                     ", \"status\": " + JsonString(StatusName(eye.status)) +
                     ", \"red_left\": " + std::string(redLeft, end);
  if (!eye.reason.empty()) json += ", \"reason\": " + JsonString(eye.reason);
  return json + "}";
}

// Builds one line of JSON, ending in a newline. An empty output or error is written as null rather
// than as an empty string.
std::string PhotoJson(const BatchPhoto& photo, const PhotoOutcome& outcome) {
  std::string json = "{\"input\": " + JsonString(photo.listed) + ", \"output\": " +
                     (outcome.output.empty() ? std::string("null") : JsonString(outcome.output)) +
                     ", \"status\": " + JsonString(outcome.status) + ", \"eyes\": [";
  for (size_t i = 0; i < outcome.eyes.size(); ++i) json += (i ? ", " : "") + EyeJson(outcome.eyes[i]);
  json += "], \"error\": " + (outcome.error.empty() ? std::string("null") : JsonString(outcome.error)) + "}\n";
  return json;
}

std::string NameOf(const std::string& path) { return fs::path(path).filename().string(); }

// Ctrl-C and its kin are taken by a thread of their own (blocked everywhere
// else), so no handler runs in the middle of a write: the first asks to
// finish the photos in progress, a second to drop those not written yet.
class InterruptWatch {
public:
  // Must run before the workers are created: a new thread inherits the signal mask of its creator,
  // so blocking here keeps these signals away from the workers and the watcher, and they stay
  // pending until sigtimedwait collects them.
  InterruptWatch() {
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, &previousMask);
    watcher = std::thread([this] {
      // 50 million nanoseconds, or 50 ms. The wait has to time out so that the loop notices
      // `finished`; the destructor may therefore block for about that long.
      const timespec wait{0, 50 * 1000 * 1000};
      while (!finished.load()) {
        int signal = sigtimedwait(&signals, nullptr, &wait);
        if (signal > 0) {
          // exchange returns the earlier value: false at the first signal, which sets only the
          // stop flag, and true at a later one, which also sets the drop flag.
          if (stopRequested.exchange(true)) dropRequested.store(true);
          received.store(signal);
        }
      }
    });
  }
  ~InterruptWatch() {
    // The watcher is told to end and joined before the mask is restored, since it uses this
    // object's members until it returns.
    finished.store(true);
    watcher.join();
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool StopRequested() const { return stopRequested.load(); }
  bool DropRequested() const { return dropRequested.load(); }

private:
  sigset_t signals{};
  sigset_t previousMask{};
  std::atomic<bool> finished{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> dropRequested{false};
  std::atomic<int> received{0};
  std::thread watcher;
};

// Rounds to whole seconds and shows minutes and seconds: 89.6 becomes 1:30. There is no hours
// part, so an hour reads 60:00.
std::string Duration(double seconds) {
  long whole = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

// The progress bar on a terminal: photos done, total, rate, time left.
std::string ProgressLine(size_t done, size_t total, double seconds) {
  constexpr int kWidth = 24;
  int filled = total == 0 ? kWidth : static_cast<int>(kWidth * done / total);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  double rate = seconds > 0 ? done / seconds : 0.0;
  char text[160];
  // The leading carriage return makes each line overwrite the last one. The temporary string from
  // Duration lives until this call ends, so its c_str() stays valid for it.
  std::snprintf(text, sizeof text, "\r[%s] %zu/%zu photos, %.1f/s, %s left ", bar.c_str(), done, total, rate,
                rate > 0 ? Duration((total - done) / rate).c_str() : "?:??");
  return text;
}

class Batch {
public:
  // `outcomes` is sized from the member, because the parameter of the same name has been moved
  // from by then; this relies on `photos` being declared before `outcomes`. The options and both
  // streams are held by reference and must outlive the batch.
  Batch(const BatchOptions& options, std::vector<BatchPhoto> photos, std::ostream& output, std::ostream& errors)
      : options(options), photos(std::move(photos)), output(output), errors(errors), outcomes(this->photos.size()) {}

  // Corrects every photo; returns the exit status.
  int Run() {
    progress = !options.quiet && isatty(STDERR_FILENO);
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one worker.
    unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    // No more workers than photos: 8 jobs for 3 photos become 3. An empty list still starts one
    // worker, which returns at once.
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(photos.size(), 1)));
    start = std::chrono::steady_clock::now();
    {
      // The inner block ends the watch only after all workers are joined, as they read it through
      // `interrupt`. Its stop flag is copied out before it is destroyed.
      InterruptWatch watch;
      interrupt = &watch;
      std::vector<std::thread> workers;
      for (unsigned i = 0; i < jobs; ++i) workers.emplace_back([this] { Work(); });
      for (std::thread& worker : workers) worker.join();
      interrupt = nullptr;
      interrupted = watch.StopRequested();
    }
    if (progress) errors << "\n";
    return Summary();
  }

private:
  void Work() {
    for (;;) {
      // The stop is checked before an index is claimed, never between claiming and Finish. Claimed
      // photos thus form an unbroken run from the start of the list, and the ordered printing in
      // Finish cannot stall on a gap.
      if (interrupt->StopRequested()) return;
      size_t index = next.fetch_add(1);
      if (index >= photos.size()) return;
      PhotoOutcome outcome = Correct(photos[index]);
      Finish(index, std::move(outcome));
    }
  }

  // Runs without the lock and reads only its own photo. The outcome starts as a final failure, so
  // the handlers below mostly just fill in the error text.
  PhotoOutcome Correct(const BatchPhoto& photo) {
    PhotoOutcome outcome;
    outcome.status = kFailed;
    outcome.done = true;
    try {
      // A single bad row fails the whole photo, even if its other rows gave usable marks; throwing
      // sends the message down the same path as other failures.
      if (!photo.rowError.empty()) throw std::runtime_error(photo.rowError);
      const std::string outputPath = (fs::path(options.outFolder) / NameOf(photo.path)).string();
      const ExistingOutput existing = options.force ? ExistingOutput::Replace : ExistingOutput::Refuse;
      // Applies with `force` too, which permits replacing an existing output but not the input.
      // Both output checks come before the costly reading and decoding.
      if (IsSameFile(photo.path, outputPath))
        throw std::runtime_error(outputPath + " is the photo itself; refusing to write over it. Give another "
                                 "--out-dir.");
      CheckOutputAllowed(photo.path, outputPath, existing);
      PhotoFixRequest request;
      request.edit.marks = photo.marks;
      request.suggestMarks = photo.wantsSuggestions;
      // Megabytes to bytes, by a factor of 1048576: 512 becomes 536870912.
      request.limits.maxPixelBytes = options.maxMegabytes << 20;
      request.write.jpegQuality = options.jpegQuality;
      std::vector<uint8_t> file = ReadPhotoBytes(photo.path, request.limits.maxPixelBytes);
      ImageFormat named = ImageFormat::Jpeg;
      // An extension that names no format counts as JPEG here, because the photo's own format is
      // known only after the decoding that needs this answer.
      const bool writesJpeg = !FormatFromExtension(outputPath, &named) || named == ImageFormat::Jpeg;
      DecodedImage image = DecodePhotoForFix(file, photo.path, request, writesJpeg);
      // Copied out before `image` is moved into the fix.
      ImageFormat format = image.format;
      FormatFromExtension(outputPath, &format);  // the name's format, else the photo's own
      PhotoFix fix = FixDecodedPhoto(std::move(image), file, request, format, outputPath);
      file = {};
      // The last point at which a second interrupt can drop the photo. Marked as not done, it gets
      // no JSON line and is counted among those left over; once past here, the write goes ahead.
      if (interrupt->DropRequested()) {
        outcome.done = false;
        return outcome;
      }
      WritePhoto(outputPath, fix.bytes, existing);
      // Set only after the write has returned, so a failed write leaves the output empty and the
      // JSON shows null.
      outcome.output = outputPath;
      outcome.status = StatusName(fix.edit.status);
      outcome.eyes = std::move(fix.edit.eyes);
      for (EyeResult& eye : outcome.eyes) eye.reports.clear();  // masks are large and the summary needs none
    } catch (const NothingSuggestedError& nothing) {
      outcome.status = StatusName(EyeStatus::NotCorrected);
      // Finding nothing to suggest counts as not corrected rather than failed, though the error
      // text is still reported.
      outcome.error = photo.path + ": " + nothing.what();
    } catch (const std::bad_alloc&) {
      // bad_alloc needs its own handler ahead of std::exception, its base class, to get this
      // advice.
      outcome.error = "out of memory; try fewer photos at once (-j).";
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
    return outcome;
  }

  // Called by the workers in whatever order they finish. The lock covers the outcomes, the
  // counters and both streams, so messages and JSON lines do not mix.
  void Finish(size_t index, PhotoOutcome outcome) {
    std::lock_guard<std::mutex> lock(mutex);
    outcomes[index] = std::move(outcome);
    finished[index] = true;
    const PhotoOutcome& done = outcomes[index];
    if (done.done) {
      ++doneCount;
      // Wipes the progress line, so that a message starts on a clear line; the bar is drawn again
      // at the end.
      if (progress) errors << "\r\033[K";
      if (!done.error.empty() && !options.quiet) {
        // Most messages name the photo already.
        const BatchPhoto& photo = photos[index];
        // A row error without a path has an empty photo.path, which matches any text; its message
        // already starts with the list's name and line, so no prefix is added.
        bool named = done.error.compare(0, photo.path.size(), photo.path) == 0;
        errors << "redeye: " << (named ? std::string() : photo.listed + ": ") << done.error << "\n";
      } else if (done.status != StatusName(EyeStatus::Corrected) && !options.quiet) {
        // Which eye, and why, in the words of the edit.
        std::string why;
        // Only the first eye that fell short is named, passing over duplicates; the JSON lists
        // them all.
        for (const EyeResult& eye : done.eyes)
          if (eye.status != EyeStatus::Corrected && !eye.duplicate) {
            why = "eye " + std::to_string(eye.index) + " at " + eye.markText + " " + StatusName(eye.status) +
                  (eye.reason.empty() ? std::string() : ": " + eye.reason);
            break;
          }
        errors << "redeye: " << photos[index].listed << ": " << done.status << (why.empty() ? "" : " (" + why + ")")
               << "\n";
      }
    }
    // JSON lines in the order of the list, whatever order the photos finish in.
    while (printed < photos.size() && finished.count(printed)) {
      PhotoOutcome& outcome = outcomes[printed];
      if (options.json && outcome.done) output << PhotoJson(photos[printed], outcome);
      // Only the status is needed from here on: a list of millions stays small.
      outcome.eyes = {};
      outcome.error = {};
      outcome.output = {};
      // No worker reads this photo again: its index was claimed once and its correction is over.
      photos[printed].marks = {};
      finished.erase(printed);
      ++printed;
    }
    if (options.json) output.flush();
    if (progress) {
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      errors << ProgressLine(doneCount, photos.size(), seconds) << std::flush;
    }
  }

  // Runs after the workers are joined, so it needs no lock.
  int Summary() {
    std::map<std::string, size_t> counts;
    size_t notDone = 0;
    for (const PhotoOutcome& outcome : outcomes) {
      if (!outcome.done) ++notDone;
      else ++counts[outcome.status];
    }
    if (!options.quiet) {
      // Indexing the map creates a zero for a status that did not occur. The literal words must
      // match what StatusName returns, or their counts show 0 and the exit status below is wrong.
      errors << "redeye batch: " << (photos.size() - notDone) << " of " << photos.size() << " photos: "
             << counts["corrected"] << " corrected, " << counts["partly"] << " partly, " << counts["not corrected"]
             << " not corrected, " << counts[kFailed] << " failed";
      if (interrupted) errors << "; interrupted, " << notDone << " not done (no partial files were written)";
      errors << "\n";
    }
    // An interrupt decides the exit status even if every photo was finished by then. Otherwise an
    // empty list counts as success, since 0 equals 0.
    if (interrupted) return kExitInterrupted;
    return counts["corrected"] == photos.size() ? kExitSuccess : kExitNotAllCorrected;
  }

  const BatchOptions& options;
  // Never resized once the workers run, so they may index it without the lock.
  std::vector<BatchPhoto> photos;
  std::ostream& output;
  std::ostream& errors;
  std::vector<PhotoOutcome> outcomes;
  std::map<size_t, bool> finished;  // finished but not yet printed
  size_t printed = 0;
  size_t doneCount = 0;
  // Next unclaimed index. It runs past the end of the list, as each worker's last claim finds
  // nothing.
  std::atomic<size_t> next{0};
  std::mutex mutex;
  // Set only while the workers run; null before and after.
  InterruptWatch* interrupt = nullptr;
  bool interrupted = false;
  bool progress = false;
  std::chrono::steady_clock::time_point start;
};

std::string ReadMarksText(const std::string& path) {
  if (path == kStandardStream) {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::error_code error;
  // Checked first because on Linux a folder can be opened for reading and fails only later. The
  // error_code form does not throw, so a missing path falls through to the open below and its
  // message.
  if (fs::is_directory(path, error))
    throw MarksFileError(path + ": this is a folder; give the CSV file of photos and eyes.");
  std::ifstream stream(path, std::ios::binary);
  if (!stream)
    throw MarksFileError(path + ": cannot open the file (" + std::strerror(errno) +
                         "). Check the name and that you may read it.");
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) throw MarksFileError(path + ": cannot read the file.");
  return text;
}

}  // namespace

// Rows are gathered by path as spelled in the list: "a.jpg,1,2", "b.jpg" and "a.jpg,3,4" give two
// photos, the first with two marks. Bad rows do not throw; they are stored with their photo.
std::vector<BatchPhoto> ReadMarksCsv(const std::string& text, const std::string& folder,
                                     const std::string& nameForMessages) {
  std::vector<BatchPhoto> photos;
  std::map<std::string, size_t> byPath;
  std::vector<CsvRecord> records = SplitCsv(text);
  for (size_t r = 0; r < records.size(); ++r) {
    const CsvRecord& record = records[r];
    const std::string where = nameForMessages + " line " + std::to_string(record.line);
    // Only the first record can be a header, in any letter case. Blank lines above it do not
    // matter, as they make no record.
    if (r == 0 && record.fields.size() == 3 && Lower(Trimmed(record.fields[0])) == "path" &&
        Lower(Trimmed(record.fields[1])) == "x" && Lower(Trimmed(record.fields[2])) == "y")
      continue;  // the header
    std::string listed = record.fields[0];
    std::string error;
    // Left empty with no error, this means the row gave the path alone.
    std::optional<EditMark> mark;
    if (record.unterminated) {
      error = where + ": a quoted field has no closing quote.";
    } else if (listed.empty()) {
      error = where + ": the row names no photo (the first field, path, is empty).";
    } else if (record.fields.size() == 3) {
      EditMark given;
      if (!ParseCoordinate(record.fields[1], &given.column) || !ParseCoordinate(record.fields[2], &given.row))
        error = where + ": x,y must be two numbers (pixel column and row of the shown picture), not \"" +
                record.fields[1] + "," + record.fields[2] + "\".";
      // Rebuilt from the trimmed fields, so " 10, 20" is kept as "10,20" with the digits as the
      // user wrote them.
      given.text = Trimmed(record.fields[1]) + "," + Trimmed(record.fields[2]);
      if (error.empty()) mark = given;
    } else if (record.fields.size() != 1) {
      error = where + ": a row is path,x,y (or path alone), but this one has " +
              std::to_string(record.fields.size()) + " fields.";
    }
    // A bad row without a path stands for itself.
    const std::string key = listed.empty() || record.unterminated ? "\n" + where : listed;
    auto found = byPath.find(key);
    if (found == byPath.end()) {
      BatchPhoto photo;
      const bool named = !listed.empty() && !record.unterminated;
      photo.listed = named ? listed : where;
      fs::path path(listed);
      if (named) photo.path = folder.empty() || path.is_absolute() ? listed : (fs::path(folder) / path).string();
      photo.firstLine = record.line;
      // The map stores positions, not pointers, because push_back may move the photos in memory.
      found = byPath.emplace(key, photos.size()).first;
      photos.push_back(std::move(photo));
    }
    BatchPhoto& photo = photos[found->second];
    if (!error.empty()) {
      // The first error is kept; later ones for the same photo are not reported.
      if (photo.rowError.empty()) photo.rowError = error;
    } else if (mark) {
      photo.marks.push_back(*mark);
    } else {
      photo.wantsSuggestions = true;
    }
  }
  return photos;
}

int RunBatch(const BatchOptions& options, std::ostream& output, std::ostream& errors) {
  std::vector<BatchPhoto> photos;
  try {
    std::string text = ReadMarksText(options.marksFile);
    // For a bare file name parent_path is empty, and relative photo paths then start from the
    // working directory, as they do for standard input.
    std::string folder = options.marksFile == kStandardStream ? std::string()
                                                              : fs::path(options.marksFile).parent_path().string();
    photos = ReadMarksCsv(text, folder, options.marksFile == kStandardStream ? "standard input" : options.marksFile);
  } catch (const MarksFileError& error) {
    errors << "redeye: error: " << error.what() << "\n";
    return kExitFailure;
  }

  // Two photos may not go to one output name: refused before anything is written.
  std::map<std::string, std::string> byName;
  std::vector<std::string> clashes;
  for (const BatchPhoto& photo : photos) {
    // Rows without a path fail before an output name is formed.
    if (photo.path.empty()) continue;
    std::string name = NameOf(photo.path);
    std::string normal = fs::path(photo.path).lexically_normal().string();
    auto [found, added] = byName.emplace(name, normal);
    if (!added && found->second != normal)
      clashes.push_back(name + " (" + found->second + " and " + normal + ")");
  }
  if (!clashes.empty()) {
    errors << "redeye: error: " << clashes.size() << " output name(s) would be written by two photos each: ";
    for (size_t i = 0; i < clashes.size(); ++i) errors << (i ? "; " : "") << clashes[i];
    errors << ". Nothing was written; rename the photos or run them into separate folders.\n";
    return kExitFailure;
  }

  std::error_code error;
  fs::create_directories(options.outFolder, error);
  // An already existing folder is no error for create_directories.
  if (error || !fs::is_directory(options.outFolder)) {
    errors << "redeye: error: " << options.outFolder << ": cannot make the folder for the corrected photos ("
           << (error ? error.message() : std::string("it is not a folder")) << ").\n";
    return kExitFailure;
  }

  // Each photo needs a few picture-sized buffers. Left to itself the
  // allocator maps and unmaps each one, and the kernel zeroes its pages
  // again for the next photo, a fault per page that threads then queue for.
  // Kept in the allocator's arenas they are reused: memory stays bounded
  // by the photos in progress, and the faults are paid once per worker.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  mallopt(M_TOP_PAD, 64 << 20);

  // This run's share: every N-th photo from K.
  std::vector<BatchPhoto> share;
  // With shardCount 3 and shardIndex 1, this takes positions 1, 4, 7 and so on, counted from 0.
  // shardCount must not be 0. Counts and progress then refer to this share only.
  for (size_t i = 0; i < photos.size(); ++i)
    if (i % options.shardCount == options.shardIndex) share.push_back(std::move(photos[i]));
  Batch batch(options, std::move(share), output, errors);
  return batch.Run();
}

}  // namespace redeye::tool
