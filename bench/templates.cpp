// Start-up cost of a large system description: 1000 instances of a template
// with ten channels each (10 000 channels) expanded, then turned into the
// channel table; plain elements side by side; templates that copy as many
// elements as an expansion may.

#include <benchmark/benchmark.h>

#include <string>

#include "XMLNode.h"
#include "core/channels.h"
#include "core/xmltemplates.h"

using namespace interpreter_X5;

namespace {

const int kInstances = 1000;

std::string description() {
  std::string text = "<system type='simulation'><interpreter><devices>";
  for (int i = 0; i < kInstances; ++i)
    text += "<instance template='supply' id='ps" + std::to_string(i) + "' max='" +
            std::to_string(i % 10 + 1) + "'/>";
  text +=
      "</devices></interpreter>"
      "<template name='supply'><memblock name='{id}' type='memblock'><channels>"
      "<channel name='{id}_current' wire='analog_in_current' units='A' limitHigh='{max}'/>"
      "<channel name='{id}_voltage' wire='analog_in_voltage' units='V' scaleB='2'/>"
      "<channel name='{id}_set' wire='analog_out_set' limitLow='0' limitHigh='{max}'/>"
      "<channel name='{id}_count' wire='int_in_count'/>"
      "<channel name='{id}_label' wire='string_out_label' description='{template} {id}'/>"
      "<channel name='{id}_wave' wire='analog[16]_in_wave'/>"
      "<channel name='{id}_any' wire='variant_out_any'/>"
      "<instance template='switch' owner='{id}' signal='on'/>"
      "<instance template='switch' owner='{id}' signal='off'/>"
      "<instance template='switch' owner='{id}' signal='reset'/>"
      "</channels></memblock></template>"
      "<template name='switch'><channel name='{owner}_{signal}' wire='digital_out_{signal}'/>"
      "</template></system>";
  return text;
}

void BM_ExpandTemplates(benchmark::State& state) {
  const std::string text = description();
  for (auto _ : state) {
    XMLNode root = XMLNode::parseString(text.c_str(), "system");
    expandTemplates(root);
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * kInstances);
}
BENCHMARK(BM_ExpandTemplates)->Unit(benchmark::kMillisecond);

void BM_CreateChannels(benchmark::State& state) {
  XMLNode root = XMLNode::parseString(description().c_str(), "system");
  expandTemplates(root);
  size_t created = 0;
  for (auto _ : state) {
    channels::channelTable table;
    channels::createChannels(root, table, 1);
    created = table.size();
    benchmark::DoNotOptimize(table);
  }
  if (created != 10u * kInstances) state.SkipWithError("wrong channel count");
  state.SetItemsProcessed(state.iterations() * created);
}
BENCHMARK(BM_CreateChannels)->Unit(benchmark::kMillisecond);

// Parse, expand and create the channels, as the engine's start does.
size_t load(const std::string& text) {
  XMLNode root = XMLNode::parseString(text.c_str(), "system");
  expandTemplates(root);
  channels::channelTable table;
  channels::createChannels(root, table, 1);
  return static_cast<size_t>(root.nChildNode());
}

// Plain elements under <system>: a walk over them by index took minutes.
void BM_LoadPlainElements(benchmark::State& state) {
  std::string text = "<system type='simulation'>";
  for (int64_t i = 0; i < state.range(0); ++i) text += "<e/>";
  text += "</system>";
  for (auto _ : state) benchmark::DoNotOptimize(load(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadPlainElements)->Arg(20000)->Arg(65664)->Unit(benchmark::kMillisecond);

// Templates that each instantiate the one before twice; the top-level
// instances add up to the most elements an expansion may copy (1 000 000):
// expanding t<k> copies 3 * 2^k - 2 of them and leaves 2^k elements side by
// side under <system>.
void BM_LoadAtTheElementBound(benchmark::State& state) {
  const int64_t bound = 1000000;
  const int levels = 19;
  std::string text = "<system type='simulation'><template name='t0'><e/></template>";
  for (int k = 1; k < levels; ++k)
    text += "<template name='t" + std::to_string(k) + "'><instance template='t" +
            std::to_string(k - 1) + "'/><instance template='t" + std::to_string(k - 1) +
            "'/></template>";
  int64_t copied = 0;
  int64_t left = 0;
  for (int k = levels - 1; k >= 0; --k) {
    const int64_t copies = 3 * (int64_t{1} << k) - 2;
    if (copied + copies > bound) continue;
    copied += copies;
    left += int64_t{1} << k;
    text += "<instance template='t" + std::to_string(k) + "'/>";
  }
  text += "</system>";
  size_t elements = 0;
  for (auto _ : state) elements = load(text);
  if (elements != static_cast<size_t>(left)) state.SkipWithError("wrong element count");
  state.counters["copied"] = static_cast<double>(copied);
}
BENCHMARK(BM_LoadAtTheElementBound)->Unit(benchmark::kMillisecond);

}  // namespace
