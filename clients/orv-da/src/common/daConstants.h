// Constants shared by the threads of the discovery agent.
#ifndef ORVDA_COMMON_DA_CONSTANTS_H
#define ORVDA_COMMON_DA_CONSTANTS_H

#include <cstddef>

namespace OrvDa {

// Limits, waits, configuration keys, command texts and paths as compile-time values. Being
// constexpr at namespace scope they have internal linkage, so the header can be included in many
// sources without a separate definition.
constexpr size_t MAX_QUEUE_SIZE = 50000;
constexpr int DS_WAIT_STATE = 5;
constexpr int ZUB_RECONNECT_WAIT = 5;
constexpr int HOST_REGISTRATION_RETRY_WAIT = 10;
constexpr int DA_BLOCKED_STATE_WAIT = 10;
// ExecuteCommandUntil reads a command's output in pieces of up to 1023 bytes with this; it does
// not limit the total output.
constexpr size_t BUFFER_SIZE = 1024;
constexpr size_t LUN_CLIENT_MAX_STRING = 128;

constexpr const char *APPLICATION_TYPE = "INVENTORY_DISCOVERY_APPLICATION";
constexpr const char *TYPE_ID = "__TypeId__";
// Takes a string and an int: "abc" and 7 give "abc-7".
constexpr const char *LUN_CORRELATION_ID_FORMAT = "%s-%d";
constexpr const char *DA_CONFIG_PATH = "/etc/dravon/orv-da/daConfig.ini";
// The property tree splits a key at the dot, so this is ackTimeout in the INI section
// [CommunicationHandler].
constexpr const char *PROP_MPCOMM_ACK_TIMEOUT = "CommunicationHandler.ackTimeout";
constexpr const char *PROP_DC_CHCK_UPDATE_FREQ = "DataCollector.updateCheckFrequency";
constexpr const char *PROP_DC_TYPE = "DataCollector.type";
constexpr const char *PROP_DC_LIBVIRT_URI = "DataCollector.libvirtUri";
// Used when the file has no libvirtUri. The empty host part means the local system instance of
// libvirt.
constexpr const char *DEFAULT_LIBVIRT_URI = "qemu:///system";

constexpr const char *SERVICE_USER = "orv-da";

// Host detection. The command texts are what the logs show; the programs run
// by fixed path with an argument vector, never through a shell.
constexpr const char *HOST_INFO_CMD = "uname -s -r";
constexpr const char *DESC_HOST_INFO_CMD = "get host information";
// Element 0 is the distribution's name; the version command below takes element 1.
constexpr const char *KVM_HOST_TYPE_CMD = "python -c \"import platform; print platform.linux_distribution()[0];\"";
constexpr const char *DESC_KVM_HOST_TYPE_CMD = "get kvm host type information";
constexpr const char *KVM_HOST_OS_VERSION_CMD =
    "python -c \"import platform; print platform.linux_distribution()[1];\"";
constexpr const char *DESC_KVM_HOST_OS_VERSION_CMD = "get kvm host version information";
constexpr const char *KVM_PRODUCT_NAME = "Linux";
constexpr const char *KRY_PRODUCT_NAME = "Torvane";
constexpr const char *HYPERV_PRODUCT_NAME = "Windows";
// DistributionOf also reports this name for Debian and for systems whose ID_LIKE names either one.
constexpr const char *KVM_HOST_UBUNTU = "Ubuntu";
// Also the result for a derivative: ID=centos with ID_LIKE="rhel fedora" ends up here.
constexpr const char *KVM_HOST_RHEL = "Red Hat Enterprise Linux";
constexpr const char *HYPERV_HOSTNAME_CMD = "hostname";
constexpr const char *DESC_HYPERV_HOSTNAME_CMD = "get hostname information";
constexpr const char *ORV_CLI_ID_CMD = "/opt/dravon/orv-cli/bin/scripts/get_zub_node_uuid";
constexpr const char *DESC_ORV_CLI_ID_CMD = "get host uuid";
// Begins with a percent sign, so pass it to printf-style functions as an argument, not as the
// format.
constexpr const char *ORV_CLI_ID_CMD_ERR = "% Host is not registered";

// Commands are started with execv, which does not search PATH, so these have to be full paths.
constexpr const char *UNAME_PATH = "/bin/uname";
constexpr const char *PYTHON_PATH = "/usr/bin/python";
constexpr const char *HOSTNAME_PATH = "/bin/hostname";
constexpr const char *IP_PATH = "/sbin/ip";

// Collector utilities.
constexpr const char *ID_SEPARATOR = "-";
constexpr const char *KVM_HOST_INTERFACE_TYPE = "/sys/devices/virtual/net/";
constexpr const char *FILE_DEBIAN_INTERFACES_CONFIG = "/etc/network/interfaces";
// A prefix to be completed with an interface name, as in ifcfg-eth0.
constexpr const char *FILE_RHEL_INTERFACES_CONFIG = "/etc/sysconfig/network-scripts/ifcfg-";
constexpr const char *RHEL_IPCONFIG_TAG = "BOOTPROTO";
// Contains BOOTPROTO, so a plain substring search for that tag matches this one too.
constexpr const char *RHEL_OVS_IPCONFIG_TAG = "OVSBOOTPROTO";
constexpr const char *RHEL_OVS_BRIDGE_TAG = "OVS_BRIDGE";
constexpr const char *ARP_IP_LIST_CMD = "ip neighbor show";
constexpr const char *DESC_ARP_IP_LIST_CMD = "get ipv4 and ipv6 addresses from arp table";

}  // namespace OrvDa

#endif
