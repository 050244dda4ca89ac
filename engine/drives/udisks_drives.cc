/*
 * Lists, unmounts and opens drives by asking the UDisks2 service over D-Bus, so that the service
 * does the privileged work once polkit has authorised it. connect_udisks fetches all managed
 * objects at once, both to learn whether the service answers and as the data for the first list();
 * later lists fetch anew. Replies are decoded into nested maps of object path, interface and
 * property, from which list() builds the drives. A drive's handle is its object path, which the
 * unmount and open calls send back. Those calls run while a text agent, if the starter gives one,
 * is there to ask the user.
 */
#include "engine/drives/udisks_drives.h"

#include <errno.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "archive/errors.h"
#include "engine/drives/drive_rules.h"

namespace kestrum {
namespace {

constexpr const char* SERVICE = "org.freedesktop.UDisks2";
constexpr const char* MANAGER = "/org/freedesktop/UDisks2";
constexpr const char* BLOCK = "org.freedesktop.UDisks2.Block";
constexpr const char* DRIVE = "org.freedesktop.UDisks2.Drive";
constexpr const char* PARTITION = "org.freedesktop.UDisks2.Partition";
constexpr const char* FILESYSTEM = "org.freedesktop.UDisks2.Filesystem";

// Long enough for the user to answer the authorisation prompt.
constexpr std::uint64_t AUTHORISATION_TIMEOUT_USEC = 300ull * 1000 * 1000;

// Closing flushes first, so that messages still queued are sent before the connection goes.
struct BusFree {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusFree>;
using Message = std::unique_ptr<sd_bus_message, BusFree>;

// Owns one sd_bus_error.
struct BusError {
  // sd-bus may put allocated strings in here, which the destructor frees; a copy would free them a
  // second time, hence no copying.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
  // The service's own message is preferred. Without one, `rc`, a negative errno, is turned
  // positive for the system's text.
  std::string text(int rc) const {
    if (error.message)
      return error.message;
    return system_message(-rc, SERVICE);
  }
};

// The property values this reads; others are skipped.
using Value =
    std::variant<std::monostate, std::string, bool, std::uint64_t, std::vector<std::string>>;
using Properties = std::map<std::string, Value>;
using Interfaces = std::map<std::string, Properties>;
using Objects = std::map<std::string, Interfaces>;

void check(int rc, const char* what) {
  if (rc < 0)
    throw KestrumError(std::string("UDisks2 answered badly (") + what +
                       "): " + system_message(-rc, SERVICE));
}

// UDisks2 sends paths as bytes with a closing NUL: "/dev/sda\0" becomes "/dev/sda". `data` points
// into the message, so the text is copied out before the message can go.
std::string read_bytes(sd_bus_message* message) {
  const void* data = nullptr;
  std::size_t size = 0;
  check(sd_bus_message_read_array(message, 'y', &data, &size), "ay");
  std::string text(static_cast<const char*>(data), size);
  while (!text.empty() && text.back() == '\0')
    text.pop_back();
  return text;
}

// Reads the variant at the message's position, leaving it after it.
Value read_variant(sd_bus_message* message) {
  char type = 0;
  const char* contents = nullptr;
  // For a variant, `contents` is the signature of the value inside, so the branch can be chosen
  // before the container is entered.
  check(sd_bus_message_peek_type(message, &type, &contents), "peek");
  const std::string signature = contents ? contents : "";
  Value value;
  if (signature == "s" || signature == "o" || signature == "b" || signature == "t" ||
      signature == "ay" || signature == "aay") {
    check(sd_bus_message_enter_container(message, 'v', contents), "v");
    if (signature == "s" || signature == "o") {
      const char* text = nullptr;
      check(sd_bus_message_read_basic(message, signature[0], &text), "s");
      value = std::string(text ? text : "");
    } else if (signature == "b") {
      // sd-bus writes a D-Bus boolean as an int; handing it a bool would let it write past the
      // variable.
      int flag = 0;
      check(sd_bus_message_read_basic(message, 'b', &flag), "b");
      value = flag != 0;
    } else if (signature == "t") {
      std::uint64_t number = 0;
      check(sd_bus_message_read_basic(message, 't', &number), "t");
      value = number;
    } else if (signature == "ay") {
      value = read_bytes(message);
    } else {
      std::vector<std::string> list;
      check(sd_bus_message_enter_container(message, 'a', "ay"), "aay");
      // 0 means that elements remain; the end of the array gives a positive number and an error a
      // negative one, and both stop the loop.
      while (sd_bus_message_at_end(message, false) == 0)
        list.push_back(read_bytes(message));
      check(sd_bus_message_exit_container(message), "aay");
      value = std::move(list);
    }
    check(sd_bus_message_exit_container(message), "v");
  } else {
    // Skipping moves past the whole variant, so the caller can leave its dictionary entry as
    // usual. The value stays monostate, for which get() returns its fallback.
    check(sd_bus_message_skip(message, "v"), "skip");
  }
  return value;
}

// The reply of ObjectManager.GetManagedObjects: a{oa{sa{sv}}}.
Objects read_objects(sd_bus_message* reply) {
  Objects objects;
  check(sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}"), "objects");
  // Entering gives 0 when the array has no further entry, which ends the loop. Each container
  // entered has to be left in reverse order, innermost first, or the next read would start in the
  // wrong place; the two loops inside follow the same pattern.
  while (sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
    const char* path = nullptr;
    check(sd_bus_message_read_basic(reply, 'o', &path), "path");
    Interfaces& interfaces = objects[path];
    check(sd_bus_message_enter_container(reply, 'a', "{sa{sv}}"), "interfaces");
    while (sd_bus_message_enter_container(reply, 'e', "sa{sv}") > 0) {
      const char* name = nullptr;
      check(sd_bus_message_read_basic(reply, 's', &name), "interface");
      Properties& properties = interfaces[name];
      check(sd_bus_message_enter_container(reply, 'a', "{sv}"), "properties");
      while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* property = nullptr;
        check(sd_bus_message_read_basic(reply, 's', &property), "property");
        properties[property] = read_variant(reply);
        check(sd_bus_message_exit_container(reply), "property");
      }
      check(sd_bus_message_exit_container(reply), "properties");
      check(sd_bus_message_exit_container(reply), "interface");
    }
    check(sd_bus_message_exit_container(reply), "interfaces");
    check(sd_bus_message_exit_container(reply), "object");
  }
  check(sd_bus_message_exit_container(reply), "objects");
  return objects;
}

// The pointer leads into the map and holds only as long as the map does. Null stands for a missing
// interface, and get() accepts it.
const Properties* interface_of(const Interfaces& interfaces, const char* name) {
  const auto found = interfaces.find(name);
  return found == interfaces.end() ? nullptr : &found->second;
}

// Null properties, a missing name and a value of another type all give the fallback. T has to be
// one of Value's types, so a number is asked for as std::uint64_t and converted by the caller.
template <typename T>
T get(const Properties* properties, const char* name, T fallback = T{}) {
  if (!properties)
    return fallback;
  const auto found = properties->find(name);
  if (found == properties->end())
    return fallback;
  const T* value = std::get_if<T>(&found->second);
  return value ? *value : fallback;
}

// The preferred name is the one meant for people, such as a link under /dev/mapper instead of
// /dev/dm-0.
std::string device_of(const Properties* block) {
  const std::string preferred = get<std::string>(block, "PreferredDevice");
  return preferred.empty() ? get<std::string>(block, "Device") : preferred;
}

std::int64_t to_size(std::uint64_t size) {
  return static_cast<std::int64_t>(size);
}

// Every object UDisks2 manages, with its interfaces and their properties.
Objects managed_objects(sd_bus* bus) {
  BusError error;
  sd_bus_message* reply = nullptr;
  const int rc = sd_bus_call_method(bus, SERVICE, MANAGER, "org.freedesktop.DBus.ObjectManager",
                                    "GetManagedObjects", &error.error, &reply, "");
  // Owned before `rc` is looked at, so that the reply is freed on the throwing path as well.
  Message owned(reply);
  if (rc < 0)
    throw KestrumError("Cannot list drives: " + error.text(rc));
  return read_objects(reply);
}

// One bus connection serves all calls. An sd-bus connection must not be used from several threads
// at once, so neither may this object.
class UdisksDrives : public DriveSystem {
 public:
  UdisksDrives(Bus bus, Objects first, TextAgentStarter agent)
      : _bus(std::move(bus)), _first(std::move(first)), _agent(std::move(agent)) {}

  std::vector<Drive> list() override {
    // The first call uses up what connect_udisks fetched. The reset after it is needed because a
    // moved-from optional still counts as holding a value: without it the next call would read the
    // emptied map instead of asking the service.
    Objects objects = _first ? std::move(*_first) : managed_objects(_bus.get());
    _first.reset();
    std::vector<Drive> drives;
    for (const auto& [path, interfaces] : objects) {
      const Properties* block = interface_of(interfaces, BLOCK);
      // Partitions are block objects too; they are left out here and attached to their disk by the
      // inner loop.
      if (!block || interface_of(interfaces, PARTITION))
        continue;
      const std::string drive_path = get<std::string>(block, "Drive");
      const auto drive_object = objects.find(drive_path);
      // UDisks2 gives "/" for a block device that has no drive behind it, such as a loop device.
      if (drive_path.empty() || drive_path == "/" || drive_object == objects.end())
        continue;
      const Properties* about = interface_of(drive_object->second, DRIVE);
      Drive drive;
      drive.device = device_of(block);
      drive.number = static_cast<dev_t>(get<std::uint64_t>(block, "DeviceNumber"));
      drive.size = to_size(get<std::uint64_t>(block, "Size"));
      drive.vendor = get<std::string>(about, "Vendor");
      drive.model = get<std::string>(about, "Model");
      drive.serial = get<std::string>(about, "Serial");
      // A fixed card reader is not removable itself, but its medium is; either is enough.
      drive.removable = get<bool>(about, "Removable") || get<bool>(about, "MediaRemovable");
      drive.bus = get<std::string>(about, "ConnectionBus");
      drive.optical = get<bool>(about, "Optical");
      // When the service does not say whether there is a medium, the size alone decides. A size of
      // 0 means none, whatever it says.
      drive.has_media = get<bool>(about, "MediaAvailable", true) && drive.size > 0;
      drive.system = get<bool>(block, "HintSystem");
      drive.mount_points =
          get<std::vector<std::string>>(interface_of(interfaces, FILESYSTEM), "MountPoints");
      drive.handle = path;
      for (const auto& [part_path, part_interfaces] : objects) {
        const Properties* partition = interface_of(part_interfaces, PARTITION);
        // "Table" is the object path of the disk that holds the partition table: the partition
        // object ending in /sda1 names the one ending in /sda, which is `path` for that drive.
        if (!partition || get<std::string>(partition, "Table") != path)
          continue;
        const Properties* part_block = interface_of(part_interfaces, BLOCK);
        DrivePartition part;
        part.device = device_of(part_block);
        part.number = static_cast<dev_t>(get<std::uint64_t>(part_block, "DeviceNumber"));
        part.label = get<std::string>(part_block, "IdLabel");
        part.size = to_size(get<std::uint64_t>(part_block, "Size"));
        part.mount_points =
            get<std::vector<std::string>>(interface_of(part_interfaces, FILESYSTEM), "MountPoints");
        part.handle = part_path;
        drive.partitions.push_back(std::move(part));
      }
      drives.push_back(std::move(drive));
    }
    return drives;
  }

  void unmount(const Drive& drive) override {
    // A file system is unmounted whole, so only one mounted in removable-media
    // places alone; anything mounted elsewhere has refused the drive already.
    const auto to_unmount = [](const std::vector<std::string>& mount_points) {
      // The test for an empty list is needed because all_of is true for one. A file system mounted
      // both in a removable-media place and at /home gives false and stays mounted.
      return !mount_points.empty() &&
             std::all_of(mount_points.begin(), mount_points.end(), is_removable_media_place);
    };
    const bool mounted =
        to_unmount(drive.mount_points) ||
        std::any_of(drive.partitions.begin(), drive.partitions.end(),
                    [&](const DrivePartition& p) { return to_unmount(p.mount_points); });
    // Returning here avoids starting an agent, and waiting for it, when there is nothing to
    // unmount.
    if (!mounted)
      return;
    // Unmounting another user's mount asks for authorisation.
    const TextAgent agent = start_agent();
    if (to_unmount(drive.mount_points))
      unmount_object(drive.handle, drive.device);
    for (const DrivePartition& partition : drive.partitions) {
      if (to_unmount(partition.mount_points))
        unmount_object(partition.handle, partition.device);
    }
  }

  UniqueFd open_for_writing(const Drive& drive) override {
    // The access mode travels as "rw" and the flags carry only the rest. O_EXCL refuses a device
    // that is mounted or claimed; O_SYNC has each write return only after the data has reached the
    // device.
    return open_device(drive, "rw", O_EXCL | O_DIRECT | O_SYNC);
  }

  UniqueFd open_for_reading(const Drive& drive) override {
    return open_device(drive, "r", O_DIRECT);
  }

 private:
  void unmount_object(const std::string& path, const std::string& device) {
    BusError error;
    sd_bus_message* reply = nullptr;
    // "a{sv}" with 0 sends an empty dictionary of options. The call blocks until the service
    // answers, and a failure throws, so later partitions are not tried.
    const int rc = sd_bus_call_method(_bus.get(), SERVICE, path.c_str(), FILESYSTEM, "Unmount",
                                      &error.error, &reply, "a{sv}", 0);
    Message owned(reply);
    if (rc < 0)
      throw KestrumError("Cannot unmount " + device + ": " + error.text(rc));
  }

  UniqueFd open_device(const Drive& drive, const char* mode, int flags) {
    sd_bus_message* call = nullptr;
    check(sd_bus_message_new_method_call(_bus.get(), &call, SERVICE, drive.handle.c_str(), BLOCK,
                                         "OpenDevice"),
          "OpenDevice");
    Message owned_call(call);
    // Started before the call is sent, since polkit looks for an agent while it handles the
    // request; it lives until the reply has been dealt with.
    const TextAgent agent = start_agent();
    check(sd_bus_message_append(call, "s", mode), "mode");
    // The 1 is the number of dictionary entries; the key, the signature of its variant and the
    // value follow.
    check(sd_bus_message_append(call, "a{sv}", 1, "flags", "i", flags), "flags");
    BusError error;
    sd_bus_message* reply = nullptr;
    const int rc = sd_bus_call(_bus.get(), call, AUTHORISATION_TIMEOUT_USEC, &error.error, &reply);
    Message owned_reply(reply);
    if (rc < 0) {
      // Busy gets the same error as in UdevDrives, so callers need not know which of the two
      // opened the drive.
      if (udisks_says_busy(error.error.name, error.error.message))
        throw drive_in_use(drive.device);
      throw KestrumError("Cannot open " + drive.device + ": " + error.text(rc));
    }
    int fd = -1;
    check(sd_bus_message_read_basic(reply, 'h', &fd), "fd");
    // The descriptor belongs to the reply; a copy outlives it.
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!own)
      throw_system_error(errno, drive.device);
    return own;
  }

  // Calling an empty std::function would throw, so no starter simply means no agent.
  TextAgent start_agent() const { return _agent ? _agent() : TextAgent{}; }

  Bus _bus;
  std::optional<Objects> _first;
  TextAgentStarter _agent;
};

// An empty address means the system bus. Null is returned when the connection cannot be set up,
// and nothing is thrown.
Bus open_bus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) {
    if (sd_bus_open_system(&bus) < 0)
      return nullptr;
    Bus owned(bus);
    // Marks the calls as ones for which polkit may ask the user; without it, one needing a
    // password would be refused outright.
    sd_bus_set_allow_interactive_authorization(bus, 1);
    return owned;
  }
  if (sd_bus_new(&bus) < 0)
    return nullptr;
  Bus owned(bus);
  // These settings have to be made before the start. Being a bus client makes sd-bus send the
  // Hello a message bus expects, and descriptor passing is needed because OpenDevice answers with
  // a descriptor.
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_negotiate_fds(bus, 1) < 0 || sd_bus_start(bus) < 0)
    return nullptr;
  sd_bus_set_allow_interactive_authorization(bus, 1);
  return owned;
}

}  // namespace

bool udisks_says_busy(const char* name, const char* message) {
  // A D-Bus name says so, but for a failed open(2) in OpenDevice: UDisks2
  // answers that with its generic Failed, the message ending in the
  // system's text for the errno ("Error opening device {device}:
  // {strerror}"). That protocol text is turned back into its errno here,
  // where the reply is read, and nowhere else.
  const sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(name, message);
  if (sd_bus_error_has_name(&error, "org.freedesktop.UDisks2.Error.DeviceBusy") ||
      sd_bus_error_get_errno(&error) == EBUSY)
    return true;
  const std::string_view text = message ? message : "";
  // "Error opening device /dev/sdb: Device or resource busy" ends in the text for EBUSY and counts
  // as busy. Only the end is compared, so the device name does not matter, and a null message
  // gives false.
  return text.ends_with(": " + std::generic_category().message(EBUSY));
}

std::unique_ptr<DriveSystem> connect_udisks(const std::string& bus_address,
                                            TextAgentStarter agent) {
  Bus bus = open_bus(bus_address);
  if (!bus)
    return nullptr;
  try {
    // Must come before the bus is moved into the object. When the service is not on the bus this
    // throws, and the catch below turns that into null, the same answer as for a bus that cannot
    // be opened.
    Objects first = managed_objects(bus.get());
    return std::make_unique<UdisksDrives>(std::move(bus), std::move(first), std::move(agent));
  } catch (const KestrumError&) {
    return nullptr;
  }
}

}  // namespace kestrum
