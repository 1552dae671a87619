// Test helpers (header only, not part of the library): a writer of crafted archives and
// wrappers of the file layer that record calls or inject faults.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vesk-updater/zip/fs.h"

namespace zip::testutil {

struct Crafted {
  std::string name;
  std::string data;                 // uncompressed content
  uint16_t method = 0;              // 0 stored, 8 deflated, others stored raw under that number
  uint8_t host = 3;
  uint32_t attrs = 0100644u << 16;  // external attributes
  uint16_t flags = 0;
  uint16_t dosDate = (44 << 9) | (1 << 5) | 2;  // 2024-01-02
  uint16_t dosTime = (12 << 11);                // 12:00:00
  std::string extra;                // central-directory extra area
  bool descriptor = false;          // bit 3 and a data descriptor after the data
  bool descriptorSig = true;
  std::optional<uint32_t> crc;      // recorded CRC-32 (default: the true one)
  std::optional<uint32_t> descriptorCrc;
  std::optional<uint64_t> usize;    // recorded uncompressed size
  std::optional<uint64_t> csize;    // recorded compressed size (central directory)
  std::optional<uint64_t> offset;   // recorded local-header offset (central directory)
  std::optional<std::string> raw;   // compressed bytes as stored (default: from data)
  bool zip64 = false;               // saturate the 32-bit fields and carry ZIP64 values
  bool badLocalSig = false;
  std::string localExtra;           // the local header's extra area
};

inline void Put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
inline void Put64(std::string& s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v));
  Put32(s, static_cast<uint32_t>(v >> 32));
}
inline std::string Field(uint16_t id, const std::string& data) {
  std::string s;
  Put16(s, id);
  Put16(s, static_cast<uint32_t>(data.size()));
  return s + data;
}
inline std::string RawDeflate(const std::string& data, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
inline uint32_t Crc(const std::string& d) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
}

// Builds an archive from crafted entries. zip64End writes the ZIP64 end records behind a
// saturated end record. base: where the bytes will lie in the package (a hole before them),
// which every recorded offset counts from.
inline std::string Build(const std::vector<Crafted>& entries, bool zip64End = false, const std::string& comment = "",
                         uint64_t base = 0) {
  std::string out, dir;
  for (const Crafted& s : entries) {
    const std::string comp = s.raw ? *s.raw : (s.method == 8 ? RawDeflate(s.data) : s.data);
    const uint32_t crc = s.crc.value_or(Crc(s.data));
    const uint64_t usize = s.usize.value_or(s.data.size());
    const uint16_t flags = s.flags | (s.descriptor ? 8 : 0);
    const uint64_t offset = base + out.size();
    std::string local;
    Put32(local, s.badLocalSig ? 0x04034b51 : 0x04034b50);
    Put16(local, 20);
    Put16(local, flags);
    Put16(local, s.method);
    Put16(local, s.dosTime);
    Put16(local, s.dosDate);
    Put32(local, s.descriptor ? 0 : crc);
    Put32(local, s.descriptor ? 0 : static_cast<uint32_t>(comp.size()));
    Put32(local, s.descriptor ? 0 : static_cast<uint32_t>(usize));
    Put16(local, static_cast<uint32_t>(s.name.size()));
    Put16(local, static_cast<uint32_t>(s.localExtra.size()));
    out += local + s.name + s.localExtra + comp;
    if (s.descriptor) {
      if (s.descriptorSig) Put32(out, 0x08074b50);
      Put32(out, s.descriptorCrc.value_or(crc));
      Put32(out, static_cast<uint32_t>(comp.size()));
      Put32(out, static_cast<uint32_t>(usize));
    }
    std::string extra = s.extra;
    if (s.zip64) {
      std::string z;
      Put64(z, usize);
      Put64(z, s.csize.value_or(comp.size()));
      Put64(z, s.offset.value_or(offset));
      extra = Field(0x0001, z) + extra;
    }
    Put32(dir, 0x02014b50);
    Put16(dir, (static_cast<uint32_t>(s.host) << 8) | 20);
    Put16(dir, 20);
    Put16(dir, flags);
    Put16(dir, s.method);
    Put16(dir, s.dosTime);
    Put16(dir, s.dosDate);
    Put32(dir, crc);
    Put32(dir, s.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(s.csize.value_or(comp.size())));
    Put32(dir, s.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(usize));
    Put16(dir, static_cast<uint32_t>(s.name.size()));
    Put16(dir, static_cast<uint32_t>(extra.size()));
    Put16(dir, 0);
    Put16(dir, 0);
    Put16(dir, 0);
    Put32(dir, s.attrs);
    Put32(dir, s.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(s.offset.value_or(offset)));
    dir += s.name + extra;
  }
  const uint64_t dirOffset = base + out.size();
  out += dir;
  if (zip64End) {
    const uint64_t end64 = base + out.size();
    Put32(out, 0x06064b50);
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, entries.size());
    Put64(out, entries.size());
    Put64(out, dir.size());
    Put64(out, dirOffset);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, end64);
    Put32(out, 1);
  }
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, zip64End ? 0xFFFF : static_cast<uint32_t>(entries.size()));
  Put16(out, zip64End ? 0xFFFF : static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(dir.size()));
  Put32(out, zip64End ? 0xFFFFFFFF : static_cast<uint32_t>(dirOffset));
  Put16(out, static_cast<uint32_t>(comment.size()));
  out += comment;
  return out;
}

// An in-memory package for the reader.
class MemReader : public ReaderAt {
 public:
  explicit MemReader(std::string bytes) : b_(std::move(bytes)) {}
  vesk::Result<size_t> ReadAt(uint64_t off, void* buf, size_t n) override {
    if (off >= b_.size()) return size_t{0};
    const size_t take = std::min<uint64_t>(n, b_.size() - off);
    std::memcpy(buf, b_.data() + off, take);
    return take;
  }
  uint64_t Size() const override { return b_.size(); }

 private:
  std::string b_;
};

// Passes every call to another layer; subclasses see each one first: the changing
// operations, the path queries and the package's positional reads alike.
class ForwardingFs : public FileSystem {
 public:
  explicit ForwardingFs(std::shared_ptr<FileSystem> base) : base_(std::move(base)) {}
  // The operations that only look: "abs" (full path), "lstat", "stat", "realpath",
  // "readlink", "self" (own program file) and "read" (the package).
  static bool IsQuery(const std::string& op) {
    return op == "abs" || op == "lstat" || op == "stat" || op == "realpath" || op == "readlink" || op == "self" ||
           op == "read";
  }
  vesk::path::Style Style() const override { return base_->Style(); }
  std::string NameKey(const std::string& p) const override { return base_->NameKey(p); }
  vesk::Result<std::unique_ptr<ReaderAt>> OpenPackage(const std::string& p) override {
    if (auto e = Before("open", p)) return vesk::Fail(*e);
    auto r = base_->OpenPackage(p);
    if (!r) return r;
    return std::unique_ptr<ReaderAt>(new Package(this, std::move(*r), p));
  }
  vesk::Result<std::string> FullPath(const std::string& p) override {
    if (auto e = Before("abs", p)) return vesk::Fail(*e);
    return base_->FullPath(p);
  }
  vesk::Result<FileKind> Lstat(const std::string& p) override {
    if (auto e = Before("lstat", p)) return vesk::Fail(*e);
    return base_->Lstat(p);
  }
  vesk::Result<FileKind> Stat(const std::string& p) override {
    if (auto e = Before("stat", p)) return vesk::Fail(*e);
    return base_->Stat(p);
  }
  vesk::Result<std::string> RealPath(const std::string& p) override {
    if (auto e = Before("realpath", p)) return vesk::Fail(*e);
    return base_->RealPath(p);
  }
  vesk::Result<std::string> ReadLink(const std::string& p) override {
    if (auto e = Before("readlink", p)) return vesk::Fail(*e);
    return base_->ReadLink(p);
  }
  vesk::Result<bool> IsOwnProgram(const std::string& p) override {
    if (auto e = Before("self", p)) return vesk::Fail(*e);
    return base_->IsOwnProgram(p);
  }
  vesk::Status MoveAside(const std::string& p) override {
    if (auto e = Before("rename", p)) return vesk::Fail(*e);
    return base_->MoveAside(p);
  }
  vesk::Error NotADirectory(const std::string& op, const std::string& p) const override {
    return base_->NotADirectory(op, p);
  }
  vesk::Status MakeDir(const std::string& p) override {
    if (auto e = Before("mkdir", p)) return vesk::Fail(*e);
    return base_->MakeDir(p);
  }
  vesk::Status Remove(const std::string& p) override {
    if (auto e = Before("remove", p)) return vesk::Fail(*e);
    return base_->Remove(p);
  }
  vesk::Result<std::unique_ptr<WritableFile>> Create(const std::string& p, uint32_t perm) override {
    if (auto e = Before("open", p)) return vesk::Fail(*e);
    auto f = base_->Create(p, perm);
    if (!f) return f;
    return std::unique_ptr<WritableFile>(new File(this, std::move(*f), p));
  }
  vesk::Status SetTimes(const std::string& p, Instant t) override {
    if (auto e = Before("chtimes", p)) return vesk::Fail(*e);
    return base_->SetTimes(p, t);
  }
  vesk::Status SetMode(const std::string& p, uint32_t perm) override {
    if (auto e = Before("chmod", p)) return vesk::Fail(*e);
    return base_->SetMode(p, perm);
  }
  vesk::Status Symlink(const std::string& text, const std::string& p) override {
    if (auto e = Before("symlink", text + " " + p)) return vesk::Fail(*e);
    return base_->Symlink(text, p);
  }

 protected:
  // Called before each changing operation; an error fails it instead.
  virtual std::optional<vesk::Error> Before(const std::string& op, const std::string& path) = 0;
  virtual void OnWrite(const std::string&, size_t) {}

 private:
  class Package : public ReaderAt {
   public:
    Package(ForwardingFs* fs, std::unique_ptr<ReaderAt> r, std::string p) : fs_(fs), r_(std::move(r)), p_(p) {}
    vesk::Result<size_t> ReadAt(uint64_t off, void* buf, size_t n) override {
      if (auto e = fs_->Before("read", p_)) return vesk::Fail(*e);
      return r_->ReadAt(off, buf, n);
    }
    uint64_t Size() const override { return r_->Size(); }
    vesk::Status Close() override { return r_->Close(); }

   private:
    ForwardingFs* fs_;
    std::unique_ptr<ReaderAt> r_;
    std::string p_;
  };
  class File : public WritableFile {
   public:
    File(ForwardingFs* fs, std::unique_ptr<WritableFile> f, std::string p) : fs_(fs), f_(std::move(f)), p_(p) {}
    vesk::Status Write(const void* d, size_t n) override {
      fs_->OnWrite(p_, n);
      if (auto e = fs_->Before("write", p_)) return vesk::Fail(*e);
      return f_->Write(d, n);
    }
    vesk::Status SetTimes(Instant t) override {
      if (auto e = fs_->Before("chtimes", p_)) return vesk::Fail(*e);
      return f_->SetTimes(t);
    }
    vesk::Status SetMode(uint32_t perm) override {
      if (auto e = fs_->Before("chmod", p_)) return vesk::Fail(*e);
      return f_->SetMode(perm);
    }
    vesk::Status Close() override {
      vesk::Status inner = f_->Close();
      if (auto e = fs_->Before("close", p_)) return vesk::Fail(*e);
      return inner;
    }

   private:
    ForwardingFs* fs_;
    std::unique_ptr<WritableFile> f_;
    std::string p_;
  };
  std::shared_ptr<FileSystem> base_;
};

// Records every changing call as "op path"; queries and reads are not recorded.
class RecordingFs : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 protected:
  std::optional<vesk::Error> Before(const std::string& op, const std::string& path) override {
    if (IsQuery(op)) return std::nullopt;
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(op + " " + path);
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Fails the k-th call (counting from 1; queries and reads included) with "op path:
// injected fault", or every call of one operation on paths ending in a suffix; or throws
// an exception there instead, as the standard library does when memory or threads run out.
class FaultFs : public ForwardingFs {
 public:
  FaultFs(std::shared_ptr<FileSystem> base, int failAt) : ForwardingFs(std::move(base)), failAt_(failAt) {}
  FaultFs(std::shared_ptr<FileSystem> base, std::string op, std::string suffix)
      : ForwardingFs(std::move(base)), op_(std::move(op)), suffix_(std::move(suffix)) {}
  int Count() const { return count_.load(); }
  void ThrowInstead(std::exception_ptr e) { throw_ = std::move(e); }

 protected:
  std::optional<vesk::Error> Before(const std::string& op, const std::string& path) override {
    const int n = ++count_;
    const bool hit = failAt_ > 0 ? n == failAt_
                                 : op == op_ && path.size() >= suffix_.size() &&
                                       path.compare(path.size() - suffix_.size(), suffix_.size(), suffix_) == 0;
    if (hit && throw_) std::rethrow_exception(throw_);
    if (hit) return vesk::Error{op + " " + path + ": injected fault", 5};
    return std::nullopt;
  }

 private:
  std::exception_ptr throw_;
  int failAt_ = 0;
  std::string op_, suffix_;
  std::atomic<int> count_{0};
};

// Files held open by other programs, as Windows treats them: removing one fails with
// "remove <path>: in use"; one of them may be this program's own file. Renaming works.
class HeldOpenFs : public ForwardingFs {
 public:
  static constexpr int kInUse = 32;  // the code Windows gives (sharing violation)
  HeldOpenFs(std::shared_ptr<FileSystem> base, std::vector<std::string> held, std::string program)
      : ForwardingFs(std::move(base)), held_(std::move(held)), program_(std::move(program)) {}
  vesk::Status Remove(const std::string& p) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (std::find(held_.begin(), held_.end(), p) != held_.end())
        return vesk::Fail(vesk::Error{"remove " + p + ": in use", kInUse});
    }
    return ForwardingFs::Remove(p);
  }
  vesk::Result<bool> IsOwnProgram(const std::string& p) override { return p == program_; }
  vesk::Status MoveAside(const std::string& p) override {
    auto st = ForwardingFs::MoveAside(p);
    std::lock_guard<std::mutex> lk(mu_);
    if (st) held_.erase(std::remove(held_.begin(), held_.end(), p), held_.end());  // the old file holds its new name
    return st;
  }

 protected:
  std::optional<vesk::Error> Before(const std::string&, const std::string&) override { return std::nullopt; }

 private:
  std::mutex mu_;
  std::vector<std::string> held_;
  std::string program_;
};

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
      auto p = base / ("vesk-zip-" + std::to_string(rd()));
      if (std::filesystem::create_directory(p)) {
        path_ = p;
        break;
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink()) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // The path as the extractor writes it: UTF-8, native separators.
  std::string str() const { return U8(path_); }
  static std::string U8(const std::filesystem::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
  }
  static std::filesystem::path FromU8(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
  }

 private:
  std::filesystem::path path_;
};

// Writes bytes at offset at of a new file; the bytes before are a hole (sparse where the
// file system allows).
inline void WriteBytes(const std::filesystem::path& p, const std::string& bytes, uint64_t at = 0) {
  std::ofstream f(p, std::ios::binary);
  if (at > 0) f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace zip::testutil
