// All ports of one machine.
//
// A program obtains its machine once, in its entry function (see
// qb/program.h), and hands the Platform, or the single ports it needs, to the
// code it calls. Code under test is handed a simulated machine explicitly;
// nothing below the entry function looks the machine up by itself.
#pragma once

#include "qb/clock.h"
#include "qb/device.h"
#include "qb/files.h"
#include "qb/handles.h"
#include "qb/processes.h"
#include "qb/registry.h"
#include "qb/resources.h"
#include "qb/services.h"
#include "qb/system.h"
#include "qb/ui.h"
#include "qb/wmi.h"

namespace qb {

class Platform {
 public:
  virtual ~Platform() = default;

  virtual Handles& handles() = 0;
  virtual Files& files() = 0;
  virtual Device& device() = 0;
  virtual Registry& registry() = 0;
  virtual Processes& processes() = 0;
  virtual System& system() = 0;
  virtual Clock& clock() = 0;
  virtual Ui& ui() = 0;
  virtual Wmi& wmi() = 0;
  virtual Resources& resources() = 0;
  virtual Services& services() = 0;
};

}  // namespace qb
