/*
 * Turns the instrument's asynchronous callbacks into blocking calls. OnData and OnStatus run on
 * the data thread, store what matters under m_lock and wake m_cond; Collect, Probe, Watch and
 * Record wait on that condition with a time limit. Collect ids tell the scans of the awaited
 * collect from those of an earlier one in the same stream. Connect has to come first, since it
 * stores the time limit and options and registers the callbacks. The instrument objects held in
 * members are owned references, released when they are replaced or at the end.
 */
#include "CollectSession.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {
// The callbacks carry no pointer to the session, so they find it here; constructing a second
// session would redirect them to that one.
CollectSession* g_session = nullptr;  // one instrument object per process
}

CollectSession::CollectSession() : m_pKeplo(std::make_unique<mKeplo>()) { g_session = this; }

CollectSession::~CollectSession() {
  Stop();
  {
    // Objects go back to their pools before the instrument object empties them.
    std::lock_guard<std::mutex> g(m_lock);
    for (GenericData* o :
         {static_cast<GenericData*>(m_pCompleteBeam), static_cast<GenericData*>(m_pCompleteSpec),
          static_cast<GenericData*>(m_pBackground), static_cast<GenericData*>(m_pSample),
          static_cast<GenericData*>(m_pSpectrum)})
      if (o) o->Release();
    m_pCompleteBeam = nullptr;
    m_pCompleteSpec = nullptr;
    m_pBackground = m_pSample = nullptr;
    m_pSpectrum = nullptr;
  }
  m_pKeplo.reset();  // ends the data thread: no callback runs after this
  // Cleared last, because a callback may still look the session up until the reset above has
  // returned.
  g_session = nullptr;
}

// Connects, writes the settings and only then registers for notifications. A failure returns early
// with a code that is not 0, so the later steps never run on a source that was refused.
int CollectSession::Connect(const Options& opt, std::string* error) {
  mKeplo& k = *m_pKeplo;
  m_nTimeoutSeconds = opt.timeoutSeconds;
  m_interrupted = opt.interrupted;
  // Kept for OnStatus, which asks whether the link is to a real instrument, and for
  // SwitchPlayback, which writes the same settings again.
  m_options = opt;
  // Handed over before the connect call, which for playback is given nothing but the channel type.
  if (opt.playback) k.SetFileCollectInfo(&opt.playbackInfo);
  const std::u16string address = Utf8ToUtf16Text(opt.network);
  // The order of the tests settles conflicts: USB, network, serial, playback, emulator. With both
  // a network host and a serial path set, the network is used. The error text below follows the
  // same order and has to be kept in step.
  int r = opt.usb ? k.Connect(CommType_WinUSB, opt.usbPath.empty() ? nullptr : opt.usbPath.c_str())
          : !opt.network.empty()    ? k.Connect(CommType_Network, address.c_str())
          : !opt.serialPath.empty() ? k.Connect(CommType_Serial, opt.serialPath.c_str())
                                    : k.Connect(opt.playback ? CommType_FilePlayback : CommType_Emulator);
  if (r != 0) {
    const std::string what =
        opt.usb ? (opt.usbPath.empty() ? std::string("USB instrument") : "USB instrument at " + opt.usbPath)
        : !opt.network.empty()    ? "network instrument at " + opt.network
        : !opt.serialPath.empty() ? "serial instrument at " + opt.serialPath
        : opt.playback            ? "playback files"
                                  : "emulator";
    if (error) *error = "cannot connect to the " + what + " (code " + std::to_string(r) + ")";
    return r;
  }
  const bool emulated = !opt.playback && !opt.RealInstrument();
  if (emulated && k.SetEmulatedNoise(opt.noise) != 0) {
    if (error) *error = "noise level out of range";
    return -1;
  }
  if (emulated && k.SetEmulatedSample(opt.sample) != 0) {
    if (error) *error = "unknown sample";
    return -1;
  }
  ApplySettings(opt);
  k.RegisterStatusNotifications(&CollectSession::OnStatus);
  k.RegisterDataNotifications(DATATYPE_SCANINFO, SUBTYPE_SINGLET, &CollectSession::OnData);
  // The mask names both subtypes, but HandleData stores only objects that carry the complete-coadd
  // bit and releases the others.
  k.RegisterDataNotifications(DATATYPE_SBEAM | DATATYPE_SPECTRUM,
                              SUBTYPE_SINGLET | SUBTYPE_COMPLETE_DESC_COADD, &CollectSession::OnData);
  // Record depends on this registration: without it no raw block reaches m_recorded and the call
  // waits until its time limit.
  if (opt.record) k.RegisterDataNotifications(DATATYPE_RAWHWDATA, SUBTYPE_SINGLET, &CollectSession::OnData);
  k.ApplyNotificationChanges();
  return 0;
}

// The callback owns the reference it is handed. HandleData either stores it or releases it;
// without a session it is released here.
void CollectSession::OnData(std::uint32_t, std::intptr_t object) {
  auto* obj = reinterpret_cast<GenericData*>(object);
  if (g_session)
    g_session->HandleData(obj);
  else
    obj->Release();
}

void CollectSession::OnStatus(std::uint32_t code, std::intptr_t) {
  if (!g_session) return;
  std::lock_guard<std::mutex> g(g_session->m_lock);
  // A real instrument's link comes back by itself: the collect waits for it
  // and goes on. Elsewhere a lost link ends the collect.
  if (code == DMN_CONNECTION_LOST && g_session->m_options.RealInstrument()) {
    g_session->m_progress.linkLost = true;
  } else if (code == DMN_CONNECTION_REGAINED) {
    // Only a flag is set on this thread. Collect does the reconnecting on the caller's thread,
    // with the lock released.
    g_session->m_bRegained = true;
  } else if (code == DMN_STOPPED_COLLECTING || code == DMN_CONNECTION_LOST) {
    g_session->m_bStopped = true;
  }
  g_session->m_cond.notify_all();
}

// The lead byte's high bits give the length of the sequence, and each following byte adds six
// bits. The bytes C3 A9 have length 2 and give (3 << 6) | 0x29 = 0xE9. A byte that is no lead byte
// passes through as a single unit with its own value.
std::u16string CollectSession::Utf8ToUtf16Text(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    // Above the 16-bit range a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600; its top
    // bits 0x3D give D83D and its low ten bits 0x200 give DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Runs on the data thread and takes over one reference to obj. A branch that stores the object
// sets obj to null, so the Release at the end drops just what nobody kept. A new branch that
// stores it must do the same, or the stored pointer outlives its reference.
void CollectSession::HandleData(GenericData* obj) {
  std::unique_lock<std::mutex> g(m_lock);
  const std::uint32_t type = obj->GetType();
  if (type == DATATYPE_SCANINFO) {
    auto* si = static_cast<ScanInfo*>(obj);
    // The beams, spectra and raw blocks that follow are not asked for their own id; the branches
    // below judge them by this one. So a ScanInfo has to arrive ahead of the data that belongs to
    // it.
    m_nLastScanId = static_cast<std::uint32_t>(si->GetCollectId());
    std::int32_t inCoadd = 0, rejects = 0, count = 0;
    si->GetCoaddInfo(&inCoadd, &rejects, &count);
    const bool rejected = si->GetDataState() == DATASTATE_REJECTED;
    const std::string reason = rejected ? RejectReason(si->GetDataStateDetails()) : std::string();
    // While probing, the first scan with a readable point count settles the answer, whatever its
    // collect id. A failed read leaves -1, so the next scan is tried.
    if (m_bProbing && m_nProbePoints < 0) {
      std::int32_t pts = -1;
      if (MetaVals* meta = si->GetMetaVals(); meta && meta->LockData() == 0) {
        if (meta->GetStatusInt(MKEY_IGRAM_PTS_TO_RIGHT, &pts) != 0) pts = -1;
        meta->UnlockData();
      }
      if (pts >= 0) m_nProbePoints = pts;
    } else if (m_nLastScanId == m_nCollectId) {
      // Taken once per Record call. Record hands out no raw block before the flag is set, so if
      // the data cannot be locked now, the next scan of the collect gets another try.
      if (m_bRecording && !m_bHaveRecordSettings) {
        // The settings the scan was measured with: every numeric setting
        // and the instrument's hardware readings, not what the processing
        // added.
        if (MetaVals* meta = si->GetMetaVals(); meta && meta->LockData() == 0) {
          for (const auto& e : meta->GetList().Entries()) {
            const std::uint32_t key = e.key;
            const char* name = KeyTable::NameOf(key);
            const bool hardware = name && std::strncmp(name, "MKEY_HW_", 8) == 0;
            // A status key passes only if its name is known and starts with MKEY_HW_; system keys
            // never pass.
            if (KeyIsSystem(key) || (KeyIsStatus(key) && !hardware)) continue;
            if (key == MKEY_GEN_COLLECT_ID || key == MKEY_GEN_COLLECT_MODE || key == MKEY_GEN_COLLECT_STATE ||
                key == MKEY_GEN_DATASTATE || key == MKEY_GEN_DATASTATE_DETAILS)
              continue;
            std::int32_t iv = 0;
            float fv = 0;
            double dv = 0;
            // A double holds any int32 or float exactly, so one value type serves all three.
            // Entries of other types are not stored.
            if (e.val.type == KVT_INT && meta->GetInt(key, &iv) == 0)
              m_recordSettings.push_back({key, double(iv)});
            if (e.val.type == KVT_FLOAT && meta->GetFloat(key, &fv) == 0)
              m_recordSettings.push_back({key, double(fv)});
            if (e.val.type == KVT_DOUBLE && meta->GetDouble(key, &dv) == 0)
              m_recordSettings.push_back({key, dv});
          }
          meta->UnlockData();
          m_bHaveRecordSettings = true;
        }
      }
      // Reached only for the awaited collect, so scans still arriving from an earlier one do not
      // move the progress. Rejected scans count here as well as in rejects.
      ++m_progress.scans;
      if (rejected) {
        ++m_progress.rejects;
        m_progress.lastReject = reason;
      }
      m_progress.scansInCoadd = inCoadd;
      m_progress.coaddCount = count;
    }
    // Every scan is reported, whatever its collect id. The function is copied and then called on
    // the data thread with the lock released, so a slow callback does not block the waiting thread
    // and m_watchLine can be changed meanwhile.
    if (m_watchLine) {
      ScanLine line{m_nLastScanId,
                    si->GetScanNum(),
                    rejected,
                    si->GetMaxIrPercent(),
                    si->GetMaxLaserPercent(),
                    inCoadd,
                    count,
                    reason};
      ++m_nWatchScans;
      auto fn = m_watchLine;
      g.unlock();
      fn(line);
      g.lock();
    }
  } else if (type == DATATYPE_RAWHWDATA) {
    // The queue takes over the reference; Record releases the block after handing it out.
    if (m_bRecording && !m_bProbing && m_nLastScanId == m_nCollectId) {
      m_recorded.push_back(static_cast<RawHwData*>(obj));
      obj = nullptr;
    }
  } else if (!m_bProbing && m_nLastScanId == m_nCollectId &&
             (obj->GetSubType() & SUBTYPE_COMPLETE_DESC_COADD)) {
    // The first complete beam is kept. While it waits for Collect to take it, a further one is
    // released below and not counted.
    if (type == DATATYPE_SBEAM && !m_pCompleteBeam) {
      m_pCompleteBeam = static_cast<SBeam*>(obj);
      ++m_progress.coaddsDone;
      obj = nullptr;
    } else if (type == DATATYPE_SPECTRUM && !m_pCompleteSpec) {
      m_pCompleteSpec = static_cast<Spectrum*>(obj);
      obj = nullptr;
    }
  }
  m_cond.notify_all();
  g.unlock();
  if (obj) obj->Release();
}

// A null argument leaves the output untouched. If the samples cannot be locked, the axis and kind
// are set but y stays empty. Whatever is not a spectrum is cast to a single beam, so only these
// two types may be passed.
void CollectSession::ToSpectrumData(GenericData* obj, SpectrumData* out) {
  if (!obj || !out) return;
  double x0 = 0, x1 = 0;
  if (obj->GetType() == DATATYPE_SPECTRUM) {
    auto* s = static_cast<Spectrum*>(obj);
    s->GetXRange(&x0, &x1);
    // Kind 1 is read as absorbance. Any other value counts as transmittance and is scaled at the
    // end, so 95 percent becomes 0.95.
    out->kind =
        s->GetSpectrumKind() == 1 ? SpectrumData::Kind::Absorbance : SpectrumData::Kind::Transmittance;
  } else {
    static_cast<SBeam*>(obj)->GetXRange(&x0, &x1);
    out->kind = SpectrumData::Kind::SingleBeam;
  }
  out->firstX = x0;
  out->lastX = x1;
  out->resolution = obj->GetResolution() > 0 ? obj->GetResolution() : 0;
  void* p = nullptr;
  out->y.clear();
  if (obj->LockForRead(&p) == 0 && p) {
    const double* d = static_cast<const double*>(p);
    out->y.assign(d, d + obj->GetSize());
    obj->UnlockAfterRead(-1);
  }
  // The SDK gives transmittance in percent; the tool works in fractions.
  if (out->kind == SpectrumData::Kind::Transmittance)
    for (double& v : out->y) v /= 100.0;
}

// Starts a new collect in the stream, then waits until HandleData has filled the complete slots.
// The stream is left running, so the next call skips the start. The kept background and sample are
// replaced only on success, so a timeout or an interruption leaves the earlier ones in place.
int CollectSession::Collect(int mode, bool wantSpectrum, SpectrumData* singleBeam, SpectrumData* spectrum,
                            const std::function<void(const Progress&)>& progress, std::string* error) {
  mKeplo& k = *m_pKeplo;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Another coadd of the previous collect may have completed after its results were taken, and
    // would still be held here.
    if (m_pCompleteBeam) m_pCompleteBeam->Release();
    if (m_pCompleteSpec) m_pCompleteSpec->Release();
    m_pCompleteBeam = nullptr;
    m_pCompleteSpec = nullptr;
    m_progress = Progress{};
    m_progress.coaddCount = k.GetIgramCoaddCount();
    // Stands for no collect while StartNewCollect runs without the lock. With the old id still in
    // place, a late coadd of the previous collect could be taken for the new result.
    m_nCollectId = 0xFFFFFFFFu;
  }
  const std::uint32_t id = k.StartNewCollect(static_cast<DmCollectMode>(mode));
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_nCollectId = id;
    // A stop notice left over from earlier must not end this wait.
    m_bStopped = false;
  }
  if (!m_bRunning) {
    if (k.StartContinuousData() != 0) {
      if (error) *error = "the instrument refused to start collecting";
      return -1;
    }
    m_bRunning = true;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_nTimeoutSeconds);
  std::unique_lock<std::mutex> g(m_lock);
  for (;;) {
    bool done = m_pCompleteBeam && (!wantSpectrum || m_pCompleteSpec);
    // Copied under the lock, because progress is called with the lock released while HandleData
    // may be changing m_progress.
    Progress snapshot = m_progress;
    if (done || m_bStopped) break;
    // Called with m_lock held, and the mutex is not recursive, so the function must not call
    // anything in the session that locks it.
    if (m_interrupted && m_interrupted()) return kInterrupted;
    if (std::chrono::steady_clock::now() > deadline) {
      if (error) {
        *error = "timed out waiting for a complete coadd (" + std::to_string(snapshot.scans) + " scans, " +
                 std::to_string(snapshot.rejects) + " rejected";
        if (!snapshot.lastReject.empty()) *error += ", the last because of: " + snapshot.lastReject;
        *error += ")";
      }
      return -1;
    }
    if (m_bRegained) {
      // The link is back: the firmware connection is made again and the
      // collect goes on (a coadd the loss cut short starts afresh).
      m_bRegained = false;
      // The reconnect and restart run unlocked, so the data thread can deliver its callbacks in
      // the meantime.
      g.unlock();
      // The loss is shown even when the link came back before the next
      // progress pass.
      if (progress) {
        Progress lost = snapshot;
        lost.linkLost = true;
        progress(lost);
      }
      const bool reconnected = k.Reconnect() == 0;
      std::uint32_t newId = 0;
      if (reconnected) {
        // The stream is restarted under a fresh id. Once m_nCollectId changes below, scans that
        // still carry the old id no longer count.
        k.StopContinuousData();
        newId = k.StartNewCollect(static_cast<DmCollectMode>(mode));
        k.StartContinuousData();
      }
      g.lock();
      if (reconnected) {
        m_nCollectId = newId;
        m_progress.linkLost = false;
        ++m_progress.linkRegained;
        // The whole time limit starts anew: with 120 seconds set and the link back after 100, the
        // collect gets another 120 from here.
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_nTimeoutSeconds);
      } else {
        // The deadline is not moved on this path, so repeated failures still end in the timeout
        // above.
        m_bRegained = true;  // the handshake failed: try again shortly
        m_cond.wait_for(g, std::chrono::milliseconds(200));
      }
      continue;
    }
    g.unlock();
    if (progress) progress(snapshot);
    g.lock();
    // A notice sent while the lock was released for progress is not seen by this wait. The 100 ms
    // limit bounds that delay and also paces the progress calls and the interruption check.
    m_cond.wait_for(g, std::chrono::milliseconds(100));
  }
  if (!m_pCompleteBeam) {
    if (error) *error = "the instrument stopped collecting before a complete coadd arrived";
    return -1;
  }
  m_nLastCoaddScans = m_progress.scansInCoadd;
  // Shows the final counts. Unlike the calls in the loop, this one runs with m_lock held, so
  // progress must not call a method that takes the lock.
  if (progress) progress(m_progress);
  ToSpectrumData(m_pCompleteBeam, singleBeam);
  if (m_pCompleteSpec) ToSpectrumData(m_pCompleteSpec, spectrum);
  // Keep the results of this collect; the next one starts afresh.
  SBeam*& keep = mode == DmCollect_Background ? m_pBackground : m_pSample;
  // Any mode other than DmCollect_Background lands in the sample slot.
  if (keep) keep->Release();
  // The reference moves from one slot to the other, so it is neither added to nor released. A
  // pointer got from LastBackground or LastSample is kept alive by the session only until the next
  // successful collect of that kind.
  keep = m_pCompleteBeam;
  m_pCompleteBeam = nullptr;
  if (m_pCompleteSpec) {
    if (m_pSpectrum) m_pSpectrum->Release();
    m_pSpectrum = m_pCompleteSpec;
    m_pCompleteSpec = nullptr;
  }
  return 0;
}

// Needs one earlier background collect and one earlier sample collect, whose beams it reads
// without starting a new one. The result is owned here and replaces the last spectrum, including
// one that came from Collect.
int CollectSession::ComputeSpectrum(int mode, SpectrumData* out, std::string* error) {
  if (!m_pBackground || !m_pSample) {
    if (error) *error = "no background and sample single beams";
    return -1;
  }
  Spectrum* s = m_pKeplo->ComputeSpectrum(m_pBackground, m_pSample, mode);
  if (!s) {
    if (error) *error = "the spectrum could not be computed";
    return -1;
  }
  ToSpectrumData(s, out);
  if (m_pSpectrum) m_pSpectrum->Release();
  m_pSpectrum = s;
  return 0;
}

// Starts no collect of its own, only the stream if it is idle. HandleData calls the line function;
// this thread just watches the clock, the scan counter and the stop flag. A count of 0 or less
// sets no limit, which leaves the seconds to end the call.
int CollectSession::Watch(int seconds, int count, const std::function<void(const ScanLine&)>& line,
                          std::string* error) {
  mKeplo& k = *m_pKeplo;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_watchLine = line;
    m_nWatchScans = 0;
    m_bStopped = false;
  }
  if (!m_bRunning) {
    if (k.StartContinuousData() != 0) {
      if (error) *error = "the instrument refused to start collecting";
      return -1;
    }
    m_bRunning = true;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::unique_lock<std::mutex> g(m_lock);
  while (std::chrono::steady_clock::now() < end && (count <= 0 || m_nWatchScans < count) && !m_bStopped) {
    if (m_interrupted && m_interrupted()) {
      m_watchLine = nullptr;
      return kInterrupted;
    }
    // HandleData notifies after each object, so a reached count is noticed soon; the 100 ms limit
    // keeps the other checks going when nothing arrives.
    m_cond.wait_for(g, std::chrono::milliseconds(100));
  }
  m_watchLine = nullptr;
  return 0;
}

void CollectSession::Stop() {
  // The results are in hand: nothing waits for the instrument's
  // end-of-collection notice (the data manager sends it only after its
  // input has been quiet for two seconds), and destroying the instrument
  // object ends what is still in flight.
  if (m_bRunning) {
    // A second call does nothing, so the destructor can call Stop at any point. Callbacks never
    // touch this flag, which is why it changes without the lock.
    m_bRunning = false;
    m_pKeplo->StopContinuousData();
  }
}

int CollectSession::Probe(Capability* out, std::string* error) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    // From here until the flag is cleared, HandleData reads the point count from a ScanInfo and
    // drops raw blocks and complete coadds.
    m_bProbing = true;
    m_nProbePoints = -1;
  }
  // The first scan of a collect of its own (the collects that follow
  // ignore it) tells the interferogram's length.
  m_pKeplo->StartNewCollect(DmCollect_Background);
  if (!m_bRunning) {
    if (m_pKeplo->StartContinuousData() != 0) {
      if (error) *error = "the instrument refused to start collecting";
      std::lock_guard<std::mutex> g(m_lock);
      m_bProbing = false;
      return -1;
    }
    m_bRunning = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_nTimeoutSeconds);
  std::unique_lock<std::mutex> g(m_lock);
  int result = 0;
  while (m_nProbePoints < 0) {
    if (m_interrupted && m_interrupted()) {
      result = kInterrupted;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      if (error) *error = "the instrument delivered no scan to read its interferogram length from";
      result = -1;
      break;
    }
    m_cond.wait_for(g, std::chrono::milliseconds(50));
  }
  // Cleared on failure too, or later collects would have their coadds dropped.
  m_bProbing = false;
  if (result == 0 && out) {
    out->pointsToRight = m_nProbePoints;
    IgramSettings ig{};
    // Released before the instrument is asked for its settings, so that HandleData is not held up
    // meanwhile.
    g.unlock();
    m_pKeplo->GetIgramSettings(&ig);
    out->resolution = ig.Res;
  }
  return result;
}

// An exact match still fits. The second argument is meant to be the pointsToRight that Probe
// delivered.
bool CollectSession::ResolutionFits(int resolution, int pointsToRight) {
  return mKeplo::CalcResPts(resolution) <= pointsToRight;
}

std::string CollectSession::RejectReason(std::int32_t details) {
  // The reject details the processing reports for a scan.
  struct Entry {
    std::int32_t code;
    const char* text;
  };
  static constexpr Entry kReasons[] = {
      {0x10001, "centerburst too early or misplaced"},
      {0x10002, "too few points right of the centerburst for the resolution"},
      {0x10003, "too few points left of the centerburst"},
      {0x10004, "centerburst height off the reference"},
      {0x10005, "centerburst too small or too high"},
      {0x10006, "waiting for the centerburst height to recover"},
      {0x10007, "centerburst shifted too far"},
      {0x10010, "instrument not stable"},
  };
  for (const Entry& e : kReasons)
    if (e.code == details) return e.text;
  // A code outside the table is shown in hex, so 0x10008 gives "reason 0x10008". The longest text
  // is 17 characters and fits the buffer.
  char buf[40];
  std::snprintf(buf, sizeof buf, "reason 0x%X", static_cast<unsigned>(details));
  return buf;
}

// HandleData queues the raw blocks and this thread takes them out in order, rejected scans
// included. If scan returns 5 for index 1, the loop ends, the blocks still queued are released and
// 5 is returned.
int CollectSession::Record(int mode, int count, const std::function<int(int, RawHwData*)>& scan,
                           std::vector<Setting>* settings, std::string* error) {
  mKeplo& k = *m_pKeplo;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (RawHwData* r : m_recorded) r->Release();
    m_recorded.clear();
    m_recordSettings.clear();
    m_bHaveRecordSettings = false;
    m_bRecording = true;
    m_nCollectId = 0xFFFFFFFFu;
  }
  const std::uint32_t id = k.StartNewCollect(static_cast<DmCollectMode>(mode));
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_nCollectId = id;
    m_bStopped = false;
  }
  int result = 0;
  if (!m_bRunning) {
    if (k.StartContinuousData() != 0) {
      if (error) *error = "the instrument refused to start collecting";
      result = -1;
    } else {
      m_bRunning = true;
    }
  }
  // One deadline covers all the scans together, not each of them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_nTimeoutSeconds);
  int done = 0;
  std::unique_lock<std::mutex> g(m_lock);
  while (result == 0 && done < count) {
    // Blocks wait in the queue until the settings are known. Each is taken out before the lock is
    // released, so the data thread can append while scan runs. The session's reference ends right
    // after the call, so scan must not keep the bare pointer.
    if (!m_recorded.empty() && m_bHaveRecordSettings) {
      RawHwData* raw = m_recorded.front();
      m_recorded.pop_front();
      g.unlock();
      const int r = scan(done, raw);
      raw->Release();
      g.lock();
      if (r != 0) result = r;
      ++done;
      // Goes back to the queue first, so blocks that have already arrived are still handed out
      // after a stop notice or past the deadline.
      continue;
    }
    if (m_interrupted && m_interrupted()) {
      result = kInterrupted;
    } else if (m_bStopped) {
      if (error) *error = "the instrument stopped collecting after " + std::to_string(done) + " scans";
      result = -1;
    } else if (std::chrono::steady_clock::now() > deadline) {
      if (error)
        *error = "timed out after " + std::to_string(done) + " of " + std::to_string(count) + " scans";
      result = -1;
    } else {
      m_cond.wait_for(g, std::chrono::milliseconds(100));
    }
  }
  // Turned off under the lock before the queue is emptied, so HandleData adds nothing more. What
  // is left are blocks beyond count or after a failure.
  m_bRecording = false;
  for (RawHwData* r : m_recorded) r->Release();
  m_recorded.clear();
  // Also copied on failure, when the list may be empty.
  if (settings) *settings = m_recordSettings;
  return result;
}

int CollectSession::SwitchPlayback(const FileCollectInfo& info, std::string* error) {
  // A new source is taken only once the data manager has seen the
  // collection end (after its quiet period).
  if (m_bRunning) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      // Cleared before Stop, so the notice awaited below belongs to this stop and one that comes
      // at once is not lost.
      m_bStopped = false;
    }
    Stop();
    std::unique_lock<std::mutex> g(m_lock);
    // Without a notice in ten seconds the switch goes ahead all the same.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_bStopped && std::chrono::steady_clock::now() < deadline) {
      if (m_interrupted && m_interrupted()) return kInterrupted;
      m_cond.wait_for(g, std::chrono::milliseconds(100));
    }
  }
  Options opt = m_options;
  opt.playbackInfo = info;
  mKeplo& k = *m_pKeplo;
  k.SetFileCollectInfo(&opt.playbackInfo);
  const int r = k.Connect(CommType_FilePlayback);
  if (r != 0) {
    if (error)
      *error =
          "cannot play the series " + std::string(info.m_szBaseName) + " (code " + std::to_string(r) + ")";
    return r;
  }
  // The settings given to Connect are written again for the new source; the notifications are not
  // registered again.
  ApplySettings(opt);
  return 0;
}

// Each group is read, changed and written back, so fields without an option keep the instrument's
// value. For the single-beam fields 0 is a real choice and only a negative number means unset,
// whereas a resolution of 0 means unset. The coadd count is written every time.
void CollectSession::ApplySettings(const Options& opt) {
  mKeplo& k = *m_pKeplo;
  if (opt.resolution > 0) {
    IgramSettings ig{};
    k.GetIgramSettings(&ig);
    ig.Res = opt.resolution;
    k.SetIgramSettings(&ig);
  }
  if (opt.HasSBeamSettings()) {
    SBeamSettings sb{};
    k.GetSBeamSettings(&sb);
    if (opt.apodization >= 0) sb.Apod = opt.apodization;
    if (opt.phaseApodization >= 0) sb.PhaseApod = opt.phaseApodization;
    if (opt.phaseCorrection >= 0) sb.PhaseType = opt.phaseCorrection;
    if (opt.zeroFill >= 0) sb.ZeroFill = opt.zeroFill;
    if (opt.offsetCorrection >= 0) sb.OffsetCorr = opt.offsetCorrection;
    k.SetSBeamSettings(&sb);
  }
  k.SetIgramCoaddCount(opt.coadds);
}
