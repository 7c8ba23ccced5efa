// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * A hung kernel for the device VM's watchdog scenarios.
 *
 * Writing "1" to the parameter "hang" (/sys/module/vorn_hang/parameters/hang) turns off the
 * interrupts of the CPU the writer runs on and spins there for ever. On a single-core device
 * nothing runs after that: no scheduler tick, no timer, no process, so nothing feeds the
 * watchdog either. A watchdog that is itself a kernel timer (softdog) never fires then; only one
 * counting in hardware resets the device.
 *
 * The write never returns. Writing "0" does nothing.
 */
#define pr_fmt(fmt) "vorn-hang: " fmt

#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/kstrtox.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/processor.h>
#include <linux/smp.h>

static int hang_set(const char *val, const struct kernel_param *kp)
{
	bool hang;
	int ret = kstrtobool(val, &hang);

	if (ret)
		return ret;
	if (!hang)
		return 0;
	/* Said before the interrupts go: the console is written synchronously from here. */
	pr_emerg("CPU %d spins with interrupts off from now on\n", raw_smp_processor_id());
	local_irq_disable();
	for (;;)
		cpu_relax();
	return 0;
}

static const struct kernel_param_ops hang_ops = {
	.set = hang_set,
};
module_param_cb(hang, &hang_ops, NULL, 0200);
MODULE_PARM_DESC(hang, "write 1 to spin on this CPU with interrupts off, for ever");

static int __init hang_init(void)
{
	pr_info("ready\n");
	return 0;
}

static void __exit hang_exit(void)
{
}

module_init(hang_init);
module_exit(hang_exit);

MODULE_DESCRIPTION("Kernel hang on request for the vorn-mgr device VM");
MODULE_LICENSE("Dual MIT/GPL");
