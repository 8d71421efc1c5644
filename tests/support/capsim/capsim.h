#pragma once
// Stand-in capture card and sound device, written from the Video4Linux 2 and
// Open Sound System headers: /dev/video0 serves packed 4:2:2 frames by
// memory-mapped streaming at the frame rate of its standard, /dev/dsp serves
// 16-bit PCM at the rate asked for, /dev/mixer answers every request.
//
// Pictures come from a Y4M file (BRASTEL_SIM_VIDEO) or a generated moving
// picture; sound from a WAV file (BRASTEL_SIM_AUDIO) or a generated 1 kHz
// tone. Both run on one clock that starts when the first device opens: the
// generated picture flashes white on the frame nearest to every whole second
// of that clock and the tone rises to a loud beep at that frame's instant, so
// a recording's A/V alignment can be read off its decoded output. The card's
// frames fall on that clock's frame grid and are stamped with their instant.
// Files are indexed by the same clock and looped together, at the picture
// file's length.
//
// For failure tests: BRASTEL_SIM_NO_DSP makes /dev/dsp absent,
// BRASTEL_SIM_NO_FRAMES makes the capture stream without ever delivering, and
// BRASTEL_SIM_SILENT_AFTER=N stops its delivery after N frames, as a card
// whose signal is gone; BRASTEL_SIM_LOSE_FRAMES=AT:COUNT[,...] loses COUNT
// frames in one burst where frame AT is due, and BRASTEL_SIM_NO_SEQUENCE
// leaves every frame numbered 0, as a driver that does not count. The sound
// device holds 256 fragments of 4096 bytes and throws the oldest away when
// its reader falls behind, counting them in GETIPTR's byte count;
// BRASTEL_SIM_OVERRUN=S:N[,S:N...] holds the reader back at S seconds of the
// shared clock until N fragments are lost (a process whose device lost sound
// prints the count at its exit).
// For long runs, BRASTEL_SIM_SPEED=N runs the whole process's clock N times
// as fast (the stand-in loaded with LD_PRELOAD; see timewarp.cpp).
#include <poll.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

#include "simio/simio.h"

namespace capsim {
// Settings read at the first open (environment): BRASTEL_SIM_VIDEO,
// BRASTEL_SIM_AUDIO. Returns 1 when path is one of the simulated nodes and
// fd (allocated by the caller) now stands for it, 0 otherwise, -1 (errno
// set) when the node exists but cannot open (a bad source file).
int Open(const char *path, int fd);
bool Handles(int fd);
int Close(int fd);
int Ioctl(int fd, unsigned long request, void *arg);
ssize_t Read(int fd, void *buf, size_t len);
// Every fd of fds must be simulated.
int Poll(struct pollfd *fds, nfds_t n, int timeout);
void *Mmap(size_t len, int fd, off_t offset);
// 1 when addr was handed out by Mmap (and is now released).
int Munmap(void *addr, size_t len);
// The calls above as one family, for the interposer and the device table;
// it claims the /dev/video, /dev/dsp and /dev/mixer nodes.
const simio::Backend &Backend();
// Frames the capture source dropped because no buffer was queued.
unsigned FramesDropped();
// Sample frames the sound device threw away in overruns.
uint64_t SoundLost();
} // namespace capsim
