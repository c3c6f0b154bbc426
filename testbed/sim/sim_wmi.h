// WMI namespaces of the simulated machine. "root\CIMV2" answers the drive
// model from the knobs; further namespaces (the boot configuration's
// "ROOT\WMI") implement WmiNamespace and are listed in wmi.cpp.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qb/wmi.h"

namespace qb::sim {

class Core;

// A WMI object made of named values: an instance, a class definition (with
// method input signatures), or a method's parameter object.
class SimpleWmiObject : public WmiObject {
 public:
  explicit SimpleWmiObject(std::u16string className) : className_(std::move(className)) {}

  HResult Get(const std::u16string& name, WmiValue* value) override;
  HResult Put(const std::u16string& name, const WmiValue& value) override;
  HResult GetMethod(const std::u16string& method,
                    std::shared_ptr<WmiObject>* inSignature) override;
  HResult SpawnInstance(std::shared_ptr<WmiObject>* instance) override;

  // Building the object.
  void Set(const std::u16string& name, WmiValue value);
  // Declares a method whose input signature has these parameters.
  void AddMethod(const std::u16string& method, std::vector<std::u16string> parameters);
  const std::u16string& className() const { return className_; }

 private:
  std::u16string className_;
  std::vector<std::pair<std::u16string, WmiValue>> values_;
  std::map<std::u16string, std::vector<std::u16string>> methods_;  // keys in upper case
};

// One namespace, as IWbemServices sees it.
class WmiNamespace {
 public:
  virtual ~WmiNamespace() = default;
  virtual HResult ExecQuery(const std::u16string& language, const std::u16string& query,
                            std::int32_t flags, std::unique_ptr<WmiEnumerator>* enumerator) = 0;
  virtual HResult GetObject(const std::u16string& path, std::shared_ptr<WmiObject>* object) = 0;
  virtual HResult ExecMethod(const std::u16string& objectPath, const std::u16string& method,
                             const std::shared_ptr<WmiObject>& inParameters,
                             std::shared_ptr<WmiObject>* outParameters) = 0;
};

// An enumerator over a fixed list of objects.
std::unique_ptr<WmiEnumerator> MakeListEnumerator(std::vector<std::shared_ptr<WmiObject>> objects);

// The services a connection to one namespace answers with.
std::unique_ptr<WmiServices> MakeNamespaceServices(std::unique_ptr<WmiNamespace> space);

}  // namespace qb::sim
