// The interface a host application uses to drive the red-eye filter module.
//
// A host loads the module (redeye.so, or redeye.dll on Windows), looks up its
// one export, CreateInstance, and calls it to obtain a filter object. It then
// calls the five virtual operations below through the object's operation table,
// in any order and any number of times, and finally destroys the object with
// `delete`, which returns its storage to the module's own allocator.
//
// Ownership: the object and every text it returns belong to the module. The
// image buffers handed to Process belong to the host. Nothing is shared between
// filter objects, and nothing guards one object against calls from two threads
// at once: use one object per thread, or serialise the calls.
//
// Example:
//
//   void* module = dlopen("./redeye.so", RTLD_NOW | RTLD_LOCAL);
//   auto create = reinterpret_cast<CreateInstanceFunction>(dlsym(module, "CreateInstance"));
//   TParamFilter* filter = create();
//   filter->SetParams("REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,3.00;");
//   filter->Process(width, height, source, destination, 0);  // Packed DIB buffers
//   std::string stored = filter->GetParams();                // replays the edit later
//   delete filter;
//   dlclose(module);
//
// This header includes nothing of the engine; the module's own classes derive
// from the two classes below, so host and module cannot drift apart.
//
// Windows: the module is redeye.dll, built with the GNU compiler, and the host
// is built with a Microsoft-compatible one. That compiler gives a virtual
// destructor a single table slot, called with a flags argument (bit 0 set: free
// the object too) and returning the object pointer, the "scalar deleting
// destructor"; the GNU compiler would give it two slots and so move GetParams
// and SetParams. The GNU Windows build therefore declares slot 2 as a function
// of exactly that shape, DeletingDestructor, and keeps the destructors out of
// the table (protected, non-virtual); every concrete filter class declares its
// destructor with REDEYE_FILTER_DESTRUCTOR, which also supplies slot 2. A host
// built with a Microsoft-compatible compiler sees the ordinary virtual
// destructor and uses `delete` as above; a host built with the GNU compiler
// for Windows calls filter->DeletingDestructor(1) instead.
#ifndef REDEYE_IMAGEFILTER_H
#define REDEYE_IMAGEFILTER_H

#include <cstdint>

#if defined(_WIN32)
#define REDEYE_EXPORT
#else
#define REDEYE_EXPORT __attribute__((visibility("default")))
#endif

#if defined(_WIN32) && !defined(_MSC_VER)
// Slot 2 is DeletingDestructor (see above).
#define REDEYE_DELETING_SLOT 1
#include <new>
#else
#define REDEYE_DELETING_SLOT 0
#endif

// Declares the destructor of a concrete filter class; on the GNU Windows build
// also its slot 2, which runs that destructor and, when bit 0 of `flags` is set,
// returns the storage to the module's allocator. Bit 1 (array delete) never
// reaches a filter: the module hands out single objects only.
#if REDEYE_DELETING_SLOT
#define REDEYE_FILTER_DESTRUCTOR(Class)                          \
  ~Class();                                                      \
  void* DeletingDestructor(unsigned int flags) override {        \
    this->~Class();                                              \
    if (flags & 1u) ::operator delete(static_cast<void*>(this)); \
    return this;                                                 \
  }
#else
#define REDEYE_FILTER_DESTRUCTOR(Class) ~Class() override;
#endif

// An image operation with a type code. Operation table slots 0 to 2.
class TImageFilter {
public:
  // The filter's four-character type code, little-endian ("REDE" is 0x45444552).
  virtual uint32_t GetTypeCode() = 0;

  // Writes the filtered `source` into `destination`. Both are Packed DIB
  // buffers: `height` rows stored bottom-up, three bytes per pixel (blue,
  // green, red), each row padded to a multiple of 4 bytes. REQUIRES: width and
  // height positive, both buffers at least stride * height bytes. `reserved` is
  // not read. Returns 1 when the filter changed something it was asked to, else 0.
  virtual int32_t Process(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination,
                          int32_t reserved) = 0;

#if REDEYE_DELETING_SLOT
  // Runs the most derived destructor; bit 0 of `flags` set: also frees the
  // object. Returns the object pointer.
  virtual void* DeletingDestructor(unsigned int flags) = 0;

protected:
  ~TImageFilter() = default;
#else
  // Releases everything the filter owns.
  virtual ~TImageFilter() = default;

protected:
#endif
  TImageFilter() = default;
  TImageFilter(const TImageFilter&) = delete;
  TImageFilter& operator=(const TImageFilter&) = delete;

  // Two words kept for the host; the filter zeroes them and never touches them again.
  uint32_t hostWords[2] = {0, 0};
};

// A filter with parameters carried as text. Operation table slots 3 and 4.
class TParamFilter : public TImageFilter {
public:
  // Returns the filter's parameter text, zero-terminated. The text belongs to
  // the filter: do not free it. It stays valid until the next GetParams call
  // on the same filter or until the filter is destroyed. Null only when
  // storage for the text could not be had.
  virtual char* GetParams();

  // Reads the parameter entry at the start of `text` (which may be null and
  // may go on after the entry's ';'). Returns null when the text is null, holds
  // no ';', or its first ';' is its last character; otherwise a pointer to the
  // first ';'. The result does not tell whether the entry was accepted.
  virtual const char* SetParams(const char* text);

#if REDEYE_DELETING_SLOT
protected:
  ~TParamFilter();
#else
  ~TParamFilter() override;

protected:
#endif
  TParamFilter() = default;

  // The text last built by GetParams; malloc'd, owned.
  char* paramText = nullptr;
};

extern "C" {
// Returns a new red-eye filter, or null when its storage cannot be had.
REDEYE_EXPORT TParamFilter* CreateInstance();
}

// The type of CreateInstance, for hosts that look it up at run time.
using CreateInstanceFunction = TParamFilter* (*)();

#endif
