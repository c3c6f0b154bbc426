// The Ui port on the simulated machine: scripted answers to message boxes
// and the transcript, shared by the machine's processes.

#include "sim_machine_test.h"

namespace qb::test {
namespace {

class UiOnTheSimulatedMachine : public SimMachineTest {};

TEST_F(UiOnTheSimulatedMachine, ScriptedAnswersInOrderThenDefaultButtons) {
  sim::Knobs knobs;
  knobs.messageBoxAnswers = {kIdNo, kIdYes, kIdNo};
  Machine(knobs);
  Ui& ui = P().ui();
  const std::uint32_t question = kMbYesNo | kMbIconQuestion;
  EXPECT_EQ(ui.MessageBox(u"Replace it?", u"HD Vaultmark Update", question), kIdNo);
  EXPECT_EQ(ui.MessageBox(u"Keep it?", u"HD Vaultmark Update", question), kIdYes);
  // A scripted answer the box has no button for: the default button.
  EXPECT_EQ(ui.MessageBox(u"Error code: 4.", u"Error", kMbOk | kMbIconError), kIdOk);
  // The script is used up.
  EXPECT_EQ(ui.MessageBox(u"Restart?", u"HD Vaultmark Update", question), kIdYes);
  EXPECT_EQ(ui.MessageBox(u"Restart?", u"HD Vaultmark Update", question | kMbDefButton2), kIdNo);
  EXPECT_EQ(ui.MessageBox(u"Odd", u"Box", 0xF), 0);  // no such button set

  auto transcript = sim::ReadMessageBoxTranscript(SimDir());
  ASSERT_EQ(transcript.size(), 5u);
  EXPECT_EQ(transcript[0].text, u"Replace it?");
  EXPECT_EQ(transcript[0].caption, u"HD Vaultmark Update");
  EXPECT_EQ(transcript[0].style, question);
  EXPECT_EQ(transcript[0].answer, kIdNo);
  EXPECT_TRUE(transcript[0].scripted);
  EXPECT_FALSE(transcript[2].scripted);
  EXPECT_EQ(transcript[2].style, kMbOk | kMbIconError);
  EXPECT_FALSE(transcript[3].scripted);
}

TEST_F(UiOnTheSimulatedMachine, AChildsBoxesUseTheSameScriptAndTranscript) {
  sim::Knobs knobs;
  knobs.messageBoxAnswers = {kIdNo};
  Machine(knobs);
  std::u16string child = PutTestChild();
  ProcessInformation info;
  QB_ASSERT_OK(P().processes().CreateProcess(child, u"child.exe --message-box \"Do you want to restart it now?\"",
                                             false, 0, u"", StartupInfo(), &info));
  P().handles().WaitForSingleObject(info.process, kInfinite);
  P().handles().CloseHandle(info.thread);
  P().handles().CloseHandle(info.process);
  auto transcript = sim::ReadMessageBoxTranscript(SimDir());
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].text, u"Do you want to restart it now?");
  EXPECT_EQ(transcript[0].answer, kIdNo);
  EXPECT_EQ(transcript[0].program, u"C:\\tools\\child.exe");
}

}  // namespace
}  // namespace qb::test
