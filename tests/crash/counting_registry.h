// The registry of the crash child: the sim's own, with a step before and after
// every call that changes something, so a child can die inside a verified
// write (after its key was made, before its value was set) as well as between
// writes. Keys a create call made new are counted apart: a kill can be aimed at
// "just after the n-th key made".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/platform/registry.h"

namespace tavrin::crash {

class CountingRegistry : public platform::Registry {
 public:
  // `step` runs around each change; `made_key` after each create call that
  // answered a new key; `value_step`, when given, around each value set or
  // deleted, with the value's name.
  CountingRegistry(std::unique_ptr<platform::Registry> inner, std::function<void()> step,
                   std::function<void()> made_key,
                   std::function<void(std::string_view name)> value_step = nullptr)
      : inner_(std::move(inner)),
        step_(std::move(step)),
        made_key_(std::move(made_key)),
        value_step_(std::move(value_step)) {}

  platform::Result<platform::RegCreatedKey> create_key(
      platform::KeyRef parent, const std::string& subkey, std::uint32_t options, std::uint32_t sam,
      const std::optional<std::string>& security_sddl = std::nullopt) override {
    step_();
    auto created = inner_->create_key(parent, subkey, options, sam, security_sddl);
    if (created.ok() && created.value.disposition == platform::reg::created_new_key) made_key_();
    step_();
    return created;
  }
  platform::Result<platform::RegKey> open_key(platform::KeyRef parent, const std::string& subkey,
                                              std::uint32_t sam) override {
    return inner_->open_key(parent, subkey, sam);
  }
  platform::Result<platform::RegValue> query_value(platform::KeyRef key, const std::string& name) override {
    return inner_->query_value(key, name);
  }
  platform::WinError set_value(platform::KeyRef key, const std::string& name, std::uint32_t type,
                               const std::vector<std::uint8_t>& data) override {
    around_value(name);
    const platform::WinError e = inner_->set_value(key, name, type, data);
    around_value(name);
    return e;
  }
  platform::WinError delete_value(platform::KeyRef key, const std::string& name) override {
    around_value(name);
    const platform::WinError e = inner_->delete_value(key, name);
    around_value(name);
    return e;
  }
  platform::WinError delete_key(platform::KeyRef parent, const std::string& subkey,
                                std::uint32_t sam) override {
    step_();
    const platform::WinError e = inner_->delete_key(parent, subkey, sam);
    step_();
    return e;
  }
  platform::Result<std::string> enum_key(platform::KeyRef key, std::uint32_t index) override {
    return inner_->enum_key(key, index);
  }
  platform::Result<platform::RegEnumValueEntry> enum_value(platform::KeyRef key,
                                                           std::uint32_t index) override {
    return inner_->enum_value(key, index);
  }
  platform::Result<platform::RegKeyInfo> query_info_key(platform::KeyRef key) override {
    return inner_->query_info_key(key);
  }
  platform::Result<std::string> get_key_security(platform::KeyRef key) override {
    return inner_->get_key_security(key);
  }

 private:
  void around_value(const std::string& name) {
    step_();
    if (value_step_) value_step_(name);
  }

  std::unique_ptr<platform::Registry> inner_;
  std::function<void()> step_;
  std::function<void()> made_key_;
  std::function<void(std::string_view)> value_step_;
};

}  // namespace tavrin::crash
