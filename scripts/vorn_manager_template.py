"""python3-dbusmock template: the systemd manager as the simulated device's daemon meets it.

It behaves like systemd where the daemon depends on it:
- SystemState (template parameter "SystemState", default "starting");
- Subscribe / Unsubscribe per client; a client's subscription ends when it leaves the bus;
  a second Subscribe of the same client, or an Unsubscribe without one, is refused with
  systemd's errors;
- the manager's signals go out only while at least one client is subscribed
  (Mock.EmitManagerSignal returns whether it sent);
- StopUnit(name, mode) queues a stop job (JobNew);
- StartUnit(name, mode) queues a job: UnitNew for a unit not loaded before, then JobNew
  (id, job path, unit name); LoadUnit(name) only loads it (UnitNew), as systemctl status does;
- ListJobs lists the queued jobs (they stay queued until Mock.FinishJob(unit, result) ends one with
  JobRemoved);
- a job for reboot.target or poweroff.target makes SystemState "stopping", as the manager reports
  once shutdown.target is pending.

For tests, Mock.SetStateQueryDelay(seconds) makes the answers to the SystemState query come that
much later (a manager busy at boot), Mock.SetStateAnswerType("u") answers it with a number
instead of a text (a manager that answers with the wrong type), and Mock.Subscribers tells how
many clients are subscribed.
Loaded by scripts/vorn_world.py with `python3 -m dbusmock --template <this file>`.
"""

import dbus
from dbusmock import MOCK_IFACE
from gi.repository import GLib

BUS_NAME = "org.freedesktop.systemd1"
MAIN_OBJ = "/org/freedesktop/systemd1"
MAIN_IFACE = "org.freedesktop.systemd1.Manager"
SYSTEM_BUS = True

DBUS_NAME = "org.freedesktop.DBus"
ERROR_ALREADY_SUBSCRIBED = "org.freedesktop.systemd1.AlreadySubscribed"
ERROR_NOT_SUBSCRIBED = "org.freedesktop.systemd1.NotSubscribed"


def load(mock, parameters):
    mock.subscribers = set()
    mock.loaded_units = set()
    mock.next_job_id = 1
    mock.jobs = []
    mock.state_query_delay = 0.0
    mock.state_answer_type = "s"
    mock.AddProperties(MAIN_IFACE, {
        "Version": dbus.String("252"),
        "SystemState": dbus.String(parameters.get("SystemState", "starting")),
    })

    def on_name_owner_changed(name, _old_owner, new_owner):
        if not new_owner:
            mock.subscribers.discard(str(name))

    mock.connection.add_signal_receiver(on_name_owner_changed, "NameOwnerChanged", DBUS_NAME, DBUS_NAME,
                                        "/org/freedesktop/DBus")


def unit_path(unit):
    return MAIN_OBJ + "/unit/" + "".join(c if c.isalnum() else f"_{ord(c):02x}" for c in unit)


def emit_if_subscribed(mock, name, signature, args):
    if not mock.subscribers:
        return False
    mock.EmitSignal(MAIN_IFACE, name, signature, args)
    return True


def load_unit(mock, unit):
    if unit in mock.loaded_units:
        return
    mock.loaded_units.add(unit)
    emit_if_subscribed(mock, "UnitNew", "so", [dbus.String(unit), dbus.ObjectPath(unit_path(unit))])


@dbus.service.method(MAIN_IFACE, in_signature="", out_signature="", sender_keyword="sender")
def Subscribe(self, sender=None):
    if sender in self.subscribers:
        raise dbus.exceptions.DBusException("Client is already subscribed.", name=ERROR_ALREADY_SUBSCRIBED)
    self.subscribers.add(str(sender))


@dbus.service.method(MAIN_IFACE, in_signature="", out_signature="", sender_keyword="sender")
def Unsubscribe(self, sender=None):
    if sender not in self.subscribers:
        raise dbus.exceptions.DBusException("Client is not subscribed.", name=ERROR_NOT_SUBSCRIBED)
    self.subscribers.discard(str(sender))


@dbus.service.method(MAIN_IFACE, in_signature="s", out_signature="o")
def LoadUnit(self, name):
    load_unit(self, str(name))
    return dbus.ObjectPath(unit_path(str(name)))


SHUTDOWN_TARGETS = ("reboot.target", "poweroff.target")


@dbus.service.method(MAIN_IFACE, in_signature="ss", out_signature="o")
def StartUnit(self, name, _mode):
    unit = str(name)
    job_id = self.next_job_id
    self.next_job_id += 1
    job_path = f"{MAIN_OBJ}/job/{job_id}"
    load_unit(self, unit)
    self.jobs.append((job_id, unit, job_path, "start"))
    if unit in SHUTDOWN_TARGETS:
        self.props[MAIN_IFACE]["SystemState"] = dbus.String("stopping")
    emit_if_subscribed(self, "JobNew", "uos", [dbus.UInt32(job_id), dbus.ObjectPath(job_path), dbus.String(unit)])
    return dbus.ObjectPath(job_path)


@dbus.service.method(MAIN_IFACE, in_signature="ss", out_signature="o")
def StopUnit(self, name, _mode):
    """Queues a stop job, as systemctl stop does, or the manager itself for a unit with
    StopWhenUnneeded= once nothing needs it (a sleep target after the wake-up): JobNew."""
    unit = str(name)
    job_id = self.next_job_id
    self.next_job_id += 1
    job_path = f"{MAIN_OBJ}/job/{job_id}"
    self.jobs.append((job_id, unit, job_path, "stop"))
    emit_if_subscribed(self, "JobNew", "uos", [dbus.UInt32(job_id), dbus.ObjectPath(job_path), dbus.String(unit)])
    return dbus.ObjectPath(job_path)


@dbus.service.method(MOCK_IFACE, in_signature="ss", out_signature="b")
def FinishJob(self, name, result):
    """The job of unit name ends with result ("done", "failed", "canceled"): it leaves the queue and
    JobRemoved (id, job path, unit name, result) goes out. Returns whether there was such a job."""
    unit = str(name)
    for job in self.jobs:
        if job[1] == unit:
            self.jobs.remove(job)
            emit_if_subscribed(self, "JobRemoved", "uoss", [dbus.UInt32(job[0]), dbus.ObjectPath(job[2]),
                                                            dbus.String(unit), dbus.String(str(result))])
            return True
    return False


@dbus.service.method(MAIN_IFACE, in_signature="", out_signature="a(usssoo)")
def ListJobs(self):
    return dbus.Array([dbus.Struct((dbus.UInt32(job_id), dbus.String(unit), dbus.String(job_type),
                                    dbus.String("waiting"), dbus.ObjectPath(job_path),
                                    dbus.ObjectPath(unit_path(unit))))
                       for job_id, unit, job_path, job_type in self.jobs], signature="(usssoo)")


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v",
                     async_callbacks=("reply", "error"))
def Get(self, interface_name, property_name, reply, error):
    interface_name = str(interface_name) or self.interface
    try:
        value = self.props[interface_name][str(property_name)]
    except KeyError:
        error(dbus.exceptions.DBusException(f"no such property {property_name}",
                                            name="org.freedesktop.DBus.Error.UnknownProperty"))
        return
    is_state = interface_name == MAIN_IFACE and property_name == "SystemState"
    if is_state and self.state_answer_type == "u":
        value = dbus.UInt32(0, variant_level=1)
    delay = getattr(self, "state_query_delay", 0.0)
    if is_state and delay > 0:
        def late():
            reply(value)
            return False
        GLib.timeout_add(int(delay * 1000), late)
        return
    reply(value)


@dbus.service.method(MOCK_IFACE, in_signature="ssav", out_signature="b")
def EmitManagerSignal(self, name, signature, args):
    return emit_if_subscribed(self, str(name), str(signature), args)


@dbus.service.method(MOCK_IFACE, in_signature="d", out_signature="")
def SetStateQueryDelay(self, seconds):
    self.state_query_delay = float(seconds)


@dbus.service.method(MOCK_IFACE, in_signature="s", out_signature="")
def SetStateAnswerType(self, type_code):
    self.state_answer_type = str(type_code)


@dbus.service.method(MOCK_IFACE, in_signature="", out_signature="u")
def Subscribers(self):
    return dbus.UInt32(len(self.subscribers))
