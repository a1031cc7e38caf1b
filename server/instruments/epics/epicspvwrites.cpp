// The write workers' side: a client write applied to its channel, its
// completion answered, and its refusal at a loss or a stop.

#include "instruments/epics/epicspv.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/PropertyChannel.h"
#include "core/keptwrites.h"

namespace interpreter_X5 {

namespace {

// For tests: each client write waits this long before it is applied, as
// on a loaded machine (OSTRO_TEST_EPICS_WRITE_DELAY_MS; none when unset).
std::chrono::milliseconds testWriteDelay() {
  static const std::chrono::milliseconds delay = [] {
    const char* text = std::getenv("OSTRO_TEST_EPICS_WRITE_DELAY_MS");
    return std::chrono::milliseconds(text != nullptr ? std::atoi(text) : 0);
  }();
  return delay;
}

// Completions waiting for the operator's record to hold their writes: the
// stop waits for them before the PVs go (the record answers every one
// within its bound, kept or not).
struct keptanswers {
  std::mutex lock;
  std::condition_variable none;
  long waiting = 0;
};
keptanswers& keptAnswers() {
  static keptanswers* const answers = new keptanswers;  // outlives the PVs at exit
  return *answers;
}

}  // namespace

void epicspv::answerWhenKept(const keptwrites& kept, casAsyncWriteIO&& io, caStatus status,
                             std::vector<KELToldAfter::telling> told) {
  if (kept.ticket() == 0) {
    answerAfterQueued(std::move(io), status, std::move(told));
    return;
  }
  keptanswers& answers = keptAnswers();
  {
    std::lock_guard<std::mutex> guard(answers.lock);
    ++answers.waiting;
  }
  // Taken or refused as the channel said, whether or not the record could
  // be kept (its own line says so).
  kept.whenKept([this, io, status, told](bool) mutable {
    answerAfterQueued(std::move(io), status, std::move(told));
    keptanswers& a = keptAnswers();
    std::lock_guard<std::mutex> guard(a.lock);
    if (--a.waiting == 0) a.none.notify_all();
  });
}

void epicspv::awaitKeptAnswers() {
  keptanswers& answers = keptAnswers();
  std::unique_lock<std::mutex> lock(answers.lock);
  answers.none.wait(lock, [&] { return answers.waiting == 0; });
}

void epicspv::applyJob(writejob& job) {
  if (testWriteDelay().count() > 0) std::this_thread::sleep_for(testWriteDelay());
  if (job.slot) {
    writerecord record;
    std::vector<casAsyncWriteIO> done;
    {
      std::lock_guard<std::mutex> slot(job.slot->lock);
      job.slot->begun = true;
      record = std::move(job.slot->record);
      done.swap(job.slot->done);
    }
    // A refusal's line once its completions are posted.
    KELToldAfter after;
    const bool taken = job.pv->applyShown(record);
    // Nothing goes to the client: its reads of the channel wait for these.
    for (casAsyncWriteIO& io : done)
      io.postIOCompletion(taken ? S_casApp_success : S_casApp_writeRefused);
    return;
  }
  if (!job.completion) {
    job.pv->applyShown(job.record);
    return;
  }
  // Applied and shown at once; only its answer waits for the record to
  // hold what it changed there (its own and its nested writes' changes).
  keptwrites kept;
  KELToldAfter after;
  const bool taken = job.pv->applyShown(job.record);
  // Reads of the channel behind it see what it left now, not once it is kept.
  job.completion->applied();
  // A refusal's line goes with the answer, told once it is posted.
  job.pv->answerWhenKept(kept, std::move(*job.completion),
                         taken ? S_casApp_success : S_casApp_writeRefused, after.take());
}

epicspv::refusal epicspv::refuseJob(writejob& job) {
  writerecord record;
  std::vector<casAsyncWriteIO> done;
  refusal r;
  if (job.slot) {
    std::lock_guard<std::mutex> slot(job.slot->lock);
    job.slot->begun = true;
    record = job.slot->record;
    r.writes = job.slot->writes;
    done.swap(job.slot->done);
  } else {
    record = job.record;
  }
  if (job.completion) {
    done.push_back(std::move(*job.completion));
    ++r.writes;
  }
  for (casAsyncWriteIO& io : done) {
    r.told += io.reachesClient() ? 1 : 0;
    io.postIOCompletion(S_casApp_writeRefused);
  }
  // Plain writes collapsed into one value: named once, with their number.
  logRefusedWrite(job.pv->channelName(), describe(record),
                  r.writes > 1 ? "the server stopped (" + std::to_string(r.writes) + " puts)"
                               : std::string("the server stopped"));
  return r;
}

const void* epicspv::laneOf(const writejob& job) {
  const channel_t* c = job.pv->channel();
  return c != nullptr ? c->writeLane() : nullptr;
}

std::string epicspv::unreachableOf(const writejob& job) {
  const channel_t* c = job.pv->channel();
  return c != nullptr ? c->unreachable() : std::string();
}

void epicspv::refuseUnreachable(writejob& job, const std::string& why) {
  writerecord record;
  std::vector<casAsyncWriteIO> done;
  if (job.slot) {
    // Plain writes: the value that stood for them, in one line.
    std::lock_guard<std::mutex> slot(job.slot->lock);
    job.slot->begun = true;
    record = job.slot->record;
    done.swap(job.slot->done);
  } else {
    record = job.record;
  }
  // Answered as a write the channel refused is, its line told after.
  KELToldAfter after;
  logRefusedWrite(job.pv->channelName(), describe(record), why);
  for (casAsyncWriteIO& io : done) io.postIOCompletion(S_casApp_writeRefused);
  if (job.completion)
    job.pv->answerAfterQueued(std::move(*job.completion), S_casApp_writeRefused, after.take());
}

bool epicspv::applyWrite(epicspv* pv, const writerecord& record) {
  channel_t* c = pv->channel();
  if (c == nullptr) return false;
  // The value of a write the channel could not be asked to take, for its line.
  const auto written = [&record] {
    switch (record.type) {
      case KEL_ChannelAnalog:
        return std::to_string(record.real);
      case KEL_ChannelString:
        return "\"" + record.text + "\"";
      case KEL_ChannelVariant:
        return "(" + std::to_string(record.values.size()) + " values)";
      default:
        return std::to_string(record.integer);
    }
  };
  // Outside the soft limits nothing is stored, and a write the channel's
  // handlers refused was not applied: a client that awaits the completion
  // hears of either, and the channel's one line says which channel and why.
  try {
    switch (c->type()) {
      case KEL_ChannelDigital:
        return c->setBooleanValue(record.integer != 0);
      case KEL_ChannelAnalog:
        return c->setFloatValue(record.real).Status == None;
      case KEL_ChannelString:
        return c->setStringValue(record.text);
      case KEL_ChannelInteger:
        return c->setIntValue(record.integer);
      case KEL_ChannelVariant: {
        VantorDDS::FloatSeq values;
        values.length(static_cast<uint32_t>(record.values.size()));
        for (uint32_t i = 0; i < values.length(); ++i)
          values[i] = static_cast<float>(record.values[i]);
        VantorDDS::PropertyValue v;
        v.floatValueSeq(std::move(values));
        return c->setValue(v);
      }
      default:
        logRefusedWrite(pv->channelName(), written(), "no writable type");
        return false;
    }
  } catch (const std::string& e) {
    logRefusedWrite(pv->channelName(), written(), "wrong data type for the PV: " + e);
    return false;
  }
}

}  // namespace interpreter_X5
