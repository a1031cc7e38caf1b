// A script reaches a Y2's wire through the module's service and calls its
// exported operations: the last data record, and outputs set as the board
// answers them.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "BoardWireRig.h"
#include "Y2.h"
#include "idevices/pythonutilities.h"
#include "idevices/script.h"

namespace y2scripttest_cpp {

namespace {

using namespace boardwires;

typedef BoardWireRig Y2Script;

TEST_F(Y2Script, AScriptReadsTheDataAndSetsTheOutputs) {
  // W5 is a wire of another type, there for the lookup that must fail by type rather than by a
  // missing name.
  start({{"Y2", "y2", 3, {{"ain1", "analog_in_1"}}}, {"W5", "w5", 7, {{"in1", "digital_in_1"}}}});
  script::intialize();
  pythonutilities::activeEngine(nullptr);
  // Four 4-byte integers, four single bytes and two floats make 16 + 4 + 8 = 28 bytes. The 0x0A
  // sits at offset 17 and the floats at 20 and 24, which is where the script reads them.
  data(3, pack("'<IIIIBBBBff', 1, 2, 3, 4, 0, 0x0A, 0, 0, 0.75, -3.5"));
  // The record has to be taken in before the script asks for it. 0.75 is exact in binary, so a
  // plain == is enough.
  ASSERT_TRUE(waitFor([&] { return floatOf("ain1") == 0.75f; }));
  answer(Y2::OUTPUTDIGITAL, {}, -113);
  // Drops what start-up sent and logged, so the counts below cover the script alone.
  clearSent();
  clearLog();
  // The temporary stream closes at the end of this statement, so the whole script is on disk
  // before it is executed.
  std::ofstream("y2.py") << "import struct\n"
                            "s = libvantor_py.pythonservice(False)\n"
                            "y = s._y2('y2')\n"
                            "d = y.getData()\n"
                            "print('%d bytes, inputs %d, %g %g' % ((len(d), d[17]) + "
                            "struct.unpack_from('<ff', d, 20)))\n"
                            "print('analog %d' % y.setAnalog(1, 2.5))\n"
                            "print('digital %d' % y.setDigital(2, True))\n"
                            "for name in ('w5', 'nope'):\n"
                            "    try:\n"
                            "        s._y2(name)\n"
                            "    except RuntimeError as e:\n"
                            "        print(str(e))\n"
                            // Module-level names outlive the run: the engine is let go.
                            "del s, y, d\n";
  script::executeScriptFile("y2.py");
  std::vector<std::string> printed;
  // Python's print writes its line end separately, which shows up as a lone newline entry to be
  // skipped.
  for (const std::string& line : testsupport::LogLines::after("[PYTHON LOG]: "))
    if (line != "\n") printed.push_back(line);
  EXPECT_EQ(printed, (std::vector<std::string>{
                         "28 bytes, inputs 10, 0.75 -3.5", "analog 0", "digital -113",
                         "[EXCEPTION] error - wire name: w5 is not a y2wire",
                         "[EXCEPTION] error - wire name: nope does not exist in table"}));
  // Just the two output calls reach the board, in script order; getData and the failed lookups
  // send it nothing.
  const std::vector<Command> out = sent(3);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].command, Y2::OUTPUTVOLTAGE);
  EXPECT_EQ(out[0].payload, pack("'<Bf', 1, 2.5"));
  EXPECT_EQ(out[1].command, Y2::OUTPUTDIGITAL);
  EXPECT_EQ(out[1].payload, pack("'<BB', 2, 1"));
  pythonutilities::activeEngine(nullptr);
}

}  // namespace

}  // namespace y2scripttest_cpp
