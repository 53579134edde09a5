// An ALSA capture device for tests: it reads a raw file (whatever format the
// application asks for; the harness writes mono 16-bit at 48 kHz) and then
// silence. It is not paced: a whole buffer is always ready, so a capture
// task reads a frame whenever it asks, however loaded the machine.
//
// It replaces ALSA's file plugin over the null device. The null device's
// buffer has no upper bound: OpenAL Soft asks only for a minimum size, ALSA
// then picks the largest, and the file plugin filling it took about 1.2 GB
// resident per open capture device (several GB under the sanitizers), enough
// for parallel test runs to be killed for memory. Here the buffer is at most
// kMaxBufferBytes.
//
// Loaded by ALSA from the harness's .asoundrc:
//   pcm_type.tolvan_test_mic { lib "<this module>" }
//   pcm.name { type tolvan_test_mic file "<raw file>" }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace {

// A fifth of a second of stereo 16-bit at 48 kHz is 38,400 bytes: room for
// the 100 ms OpenAL Soft asks for at least, and little to copy when it stops.
constexpr unsigned kMaxBufferBytes = 64 * 1024;
struct Mic {
  snd_pcm_ioplug_t io{};
  // Open while the device is: tests tell an open capture device by it.
  int file = -1;
  bool ended = false;
  snd_pcm_uframes_t boundary = 0;
  int wake = -1;
};

Mic* mic(snd_pcm_ioplug_t* io) { return static_cast<Mic*>(io->private_data); }

int micStart(snd_pcm_ioplug_t*) { return 0; }
int micStop(snd_pcm_ioplug_t*) { return 0; }

// Always a full buffer ahead of the application. The hardware pointer runs
// up to the boundary (not the buffer size), so a full buffer is a distance
// ALSA can tell from an empty one.
snd_pcm_sframes_t micPointer(snd_pcm_ioplug_t* io) {
  Mic* m = mic(io);
  snd_pcm_uframes_t hw = io->appl_ptr + io->buffer_size;
  if (m->boundary != 0 && hw >= m->boundary) hw -= m->boundary;
  return static_cast<snd_pcm_sframes_t>(hw);
}

snd_pcm_sframes_t micTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                              snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  Mic* m = mic(io);
  const auto frameBytes = static_cast<size_t>(snd_pcm_frames_to_bytes(io->pcm, 1));
  char* out = static_cast<char*>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
  const size_t want = size * frameBytes;
  size_t have = 0;
  while (!m->ended && have < want) {
    const ssize_t n = read(m->file, out + have, want - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m->ended = true;
      break;
    }
    have += static_cast<size_t>(n);
  }
  std::memset(out + have, 0, want - have);
  return static_cast<snd_pcm_sframes_t>(size);
}

int micPrepare(snd_pcm_ioplug_t* io) {
  snd_pcm_sw_params_t* sw = nullptr;
  if (snd_pcm_sw_params_malloc(&sw) < 0) return -ENOMEM;
  int err = snd_pcm_sw_params_current(io->pcm, sw);
  if (err >= 0) err = snd_pcm_sw_params_get_boundary(sw, &mic(io)->boundary);
  snd_pcm_sw_params_free(sw);
  return err < 0 ? err : 0;
}

int micClose(snd_pcm_ioplug_t* io) {
  Mic* m = mic(io);
  if (m->wake >= 0) close(m->wake);
  if (m->file >= 0) close(m->file);
  delete m;
  return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t c{};
  c.start = micStart;
  c.stop = micStop;
  c.pointer = micPointer;
  c.transfer = micTransfer;
  c.close = micClose;
  c.prepare = micPrepare;
  return c;
}();

int constrain(snd_pcm_ioplug_t* io) {
  static const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE};
  int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
  if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000);
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, kMaxBufferBytes / 2);
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, kMaxBufferBytes);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
  return err;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(tolvan_test_mic) {
  (void)root;
  std::string file;
  snd_config_iterator_t i;
  snd_config_iterator_t next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0)
      continue;
    if (std::strcmp(id, "file") == 0) {
      const char* s = nullptr;
      if (snd_config_get_string(n, &s) < 0) return -EINVAL;
      file = s;
      continue;
    }
    SNDERR("Unknown field %s", id);
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_CAPTURE || file.empty()) return -EINVAL;

  auto* m = new (std::nothrow) Mic;
  if (m == nullptr) return -ENOMEM;
  m->file = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (m->file < 0) {
    const int err = errno;
    delete m;
    return -err;
  }
  // ALSA waits on this only when nothing is ready, which never happens; it
  // still needs a descriptor, and one that is always readable is honest.
  m->wake = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m->wake < 0) {
    const int err = errno;
    close(m->file);
    delete m;
    return -err;
  }

  m->io.version = SND_PCM_IOPLUG_VERSION;
  m->io.name = "tolvan test microphone";
  m->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
  m->io.poll_fd = m->wake;
  m->io.poll_events = POLLIN;
  m->io.mmap_rw = 0;
  m->io.callback = &kCallbacks;
  m->io.private_data = m;

  int err = snd_pcm_ioplug_create(&m->io, name, stream, mode);
  if (err < 0) {
    close(m->wake);
    close(m->file);
    delete m;
    return err;
  }
  err = constrain(&m->io);
  if (err < 0) {
    snd_pcm_ioplug_delete(&m->io);  // calls micClose
    return err;
  }
  *pcmp = m->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(tolvan_test_mic);

}  // extern "C"
