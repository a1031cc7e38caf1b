// Start-up cost of a large system description: 1000 instances of a template
// with ten channels each (10 000 channels) expanded, then turned into the
// channel table.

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

}  // namespace
