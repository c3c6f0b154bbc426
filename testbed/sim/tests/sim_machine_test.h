// The simulated-machine suites: tests of what the simulated machine is made
// to be (its knobs) and of what only it has (its records, the virtual
// clock, scripted message boxes, host programs on C:). Each test gets a
// fresh machine folder with the knobs it asks for.
#pragma once

#include <memory>

#include "sim.h"
#include "test_machine.h"

namespace qb::test {

// A fresh simulated machine with `knobs`, removed with the object.
std::unique_ptr<TestMachine> CreateSimTestMachine(const sim::Knobs& knobs);

class SimMachineTest : public MachineTest {
 protected:
  TestMachine& Machine(const sim::Knobs& knobs = sim::Knobs()) { return Use(CreateSimTestMachine(knobs)); }
};

}  // namespace qb::test
