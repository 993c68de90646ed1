/*
 * Renders an agent definition as the text of a systemd service unit, quoting the program and
 * arguments one by one into a single ExecStart= line.
 */
#include "platform/login_items/SystemdUnit.h"

namespace platform {

std::string systemdUnitName(std::string_view label) { return std::string(label) + ".service"; }

std::string quoteSystemdExecWord(std::string_view word) {
  // For example, the word 5% "x" comes out as "5%% \"x\"", outer quotes included.
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string systemdUnitText(const AgentDefinition& definition) {
  std::string unit;
  unit += "[Unit]\n";
  unit.append("Description=").append(definition.label).append("\n");
  // An interval of 0 switches off systemd's start rate limit, which would otherwise stop
  // Restart=always after a few quick exits. The setting belongs in [Unit], hence the second
  // keepAlive test under [Service].
  if (definition.keepAlive) unit += "StartLimitIntervalSec=0\n";
  unit += "\n[Service]\n";
  unit.append("ExecStart=").append(quoteSystemdExecWord(definition.program.string()));
  for (const auto& argument : definition.arguments)
    unit.append(" ").append(quoteSystemdExecWord(argument));
  unit += "\n";
  if (definition.keepAlive) {
    unit += "Restart=always\n";
    unit.append("RestartSec=")
        .append(std::to_string(definition.throttleIntervalSeconds))
        .append("\n");
  }
  unit += "\n[Install]\n";
  unit += "WantedBy=default.target\n";
  return unit;
}

}  // namespace platform
