// "ROOT\WMI" of the simulated machine: the boot configuration provider,
// classes BcdStore and BcdObject, over the machine's store
// (bcd_store.h), the same store the stand-in tool keeps.
//
//   BcdStore  OpenStore(File)            -> Store, ReturnValue
//   store     CreateObject(Id, Type)     -> Object, ReturnValue
//             OpenObject(Id)             -> Object, ReturnValue
//             DeleteObject(Id)           -> ReturnValue
//   object    SetStringElement(Type, String)
//             SetPartitionDeviceElement(Type, DeviceType, AdditionalOptions, Path)
//             SetObjectListElement(Type, Ids)                -> ReturnValue
//
// Only the system store (File "") is there. The real provider impersonates
// its client and requires an elevated administrator with the backup and
// restore privileges enabled; a caller that does not run elevated (no
// Administrators membership in its token), or had not enabled both
// privileges in its token when it connected to the namespace, gets
// WBEM_E_ACCESS_DENIED from every method. A call the provider cannot
// carry out answers ReturnValue false; an unknown class, method or object
// path answers the WBEM error HRESULT.
#pragma once

#include <memory>

#include "testbed/sim/sim_wmi.h"
#include "qb/platform.h"

namespace qb::sim {

class Core;

// The namespace for the machine of `core` (what wmi.cpp lists as
// "ROOT\WMI").
std::unique_ptr<WmiNamespace> MakeBcdNamespace(Core& core);
// The same over ports that outlive the namespace.
std::unique_ptr<WmiNamespace> MakeBcdNamespace(Files& files, Handles& handles, System& system);

}  // namespace qb::sim
