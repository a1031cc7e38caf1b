// Scripts reach the beam-analysis IDevices through the service of the module
// and call their public operations.
#include <gtest/gtest.h>

#include <fstream>

#include "AnalysisFixture.h"
#include "analysis/bpm.h"
#include "idevices/pythonutilities.h"
#include "idevices/script.h"

namespace analysisscripttest_cpp {

namespace {

using namespace analysistest;

using AnalysisScriptTest = AnalysisFixture;

// The script looks the monitor up by name, drives it and prints what getIO returns. The test then
// checks two things: the printed lines in the log, and the set points that the script's calls left
// on the bound channels.
TEST_F(AnalysisScriptTest, AScriptDrivesABpmAndReadsItsResults) {
  ASSERT_EQ(build(R"(
    <memblock name="mb" type="memblock" size="2"><channels>
      <channel name="q77" wire="variant_out_1"/>
      <channel name="la" wire="digital_in_1"/>
      <channel name="lb" wire="digital_in_2"/>
      <channel name="brb" wire="analog_in_1"/>
      <channel name="bcmd" wire="analog_out_1"/>
      <channel name="act" wire="digital_out_1"/>
      <channel name="ini" wire="digital_out_2"/>
    </channels></memblock>
    <detector name="b1" type="bpm" current="q77" limitA="la" limitB="lb" biasrdbk="brb"
              biascmd="bcmd" actuator="act" initiate="ini"/>)"),
            "");
  script::intialize();
  pythonutilities::activeEngine(nullptr);
  const ReferenceCase beam = cases("bpm").front();
  // The script feeds no sample itself, so one must be in before it runs: the x position it prints
  // is compared with this reference case.
  channel("q77")->update(sequence(beam.samples));
  // The temporary stream is destroyed at the end of this statement, which closes the file, so the
  // script is complete on disk when it is executed. Its gain for strip 200 lies beyond the 16
  // strips and must leave the printed x position at the reference value.
  std::ofstream("drive.py")
      << "s = libvantor_py.pythonservice(False)\n"
         "b = s._bpm('b1')\n"
         "b.setBias(4.5)\n"
         "b.initiate()\n"
         "b.setPosition(True)\n"
         "b.applyGainsX(200, 3.0)\n"
         "io = b.getIO()\n"
         "print('bias %g off %d strips %d' % (io.biasCommand, io.actuatorOff, len(io.xChannels)))\n"
         "print('x %.4f' % io.xPosition)\n"
         "try:\n"
         "    s._ionchamber('b1')\n"
         "except RuntimeError as e:\n"
         "    print(str(e))\n"
         "try:\n"
         "    s._bpm('nope')\n"
         "except RuntimeError as e:\n"
         "    print(str(e))\n"
         // Module-level names outlive the run: the engine is let go.
         "del s, b, io\n";
  script::executeScriptFile("drive.py");
  std::vector<std::string> printed;
  // Python's print writes its text and the line end separately, so entries that hold just a
  // newline are dropped before the comparison.
  for (const std::string& line : LogLines::after("[PYTHON LOG]: "))
    if (line != "\n") printed.push_back(line);
  char x[32];
  // Formatting the reference with the script's own %.4f turns the comparison into one of equal
  // text, to four decimals.
  std::snprintf(x, sizeof x, "x %.4f", beam.want("xpos"));
  // setPosition(True) shows as "off 0", since actuatorOff counts the other way round. Asking for
  // b1 as another type and asking for an unknown name give different messages.
  EXPECT_EQ(printed, (std::vector<std::string>{
                         "bias 4.5 off 0 strips 16", x,
                         "[EXCEPTION] error - idevice name: b1 is not a ionchamber",
                         "[EXCEPTION] error - idevice name: nope does not exist in table"}));
  EXPECT_TRUE(channel("ini")->setPoint().booleanValue());
  EXPECT_EQ(channel("bcmd")->setPoint().floatValue(), 4.5f);
  pythonutilities::activeEngine(nullptr);
}

}  // namespace

}  // namespace analysisscripttest_cpp
