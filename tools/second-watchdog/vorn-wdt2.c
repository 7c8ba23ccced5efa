// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * A second watchdog for the device VM, where the emulated board has none besides softdog: a
 * kernel timer behind the kernel's watchdog core, like softdog, under an identity of its own.
 * Loaded before softdog, it is watchdog0 (for systemd's RuntimeWatchdogSec), and softdog is
 * watchdog1, as on a board whose PMIC has a watchdog beside the SoC's.
 *
 * When the timer expires the device restarts at once, after the line
 * "vorn-wdt2: Initiating system reboot".
 */
#define pr_fmt(fmt) "vorn-wdt2: " fmt

#include <linux/hrtimer.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/reboot.h>
#include <linux/watchdog.h>

static struct hrtimer expiry;

static enum hrtimer_restart wdt2_expired(struct hrtimer *timer)
{
	pr_crit("Initiating system reboot\n");
	emergency_restart();
	return HRTIMER_NORESTART;
}

static int wdt2_ping(struct watchdog_device *wdd)
{
	hrtimer_start(&expiry, ktime_set(wdd->timeout, 0), HRTIMER_MODE_REL);
	return 0;
}

static int wdt2_stop(struct watchdog_device *wdd)
{
	hrtimer_cancel(&expiry);
	return 0;
}

static const struct watchdog_info wdt2_info = {
	.identity = "vorn second watchdog",
	.options = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE,
};

static const struct watchdog_ops wdt2_ops = {
	.owner = THIS_MODULE,
	.start = wdt2_ping,
	.stop = wdt2_stop,
	.ping = wdt2_ping,
};

static struct watchdog_device wdt2_dev = {
	.info = &wdt2_info,
	.ops = &wdt2_ops,
	.min_timeout = 1,
	.max_timeout = 65535,
	.timeout = 60,
};

static int __init wdt2_init(void)
{
	int ret;

	hrtimer_init(&expiry, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	expiry.function = wdt2_expired;
	watchdog_stop_on_unregister(&wdt2_dev);
	ret = watchdog_register_device(&wdt2_dev);
	if (ret)
		return ret;
	pr_info("initialized as watchdog%d\n", wdt2_dev.id);
	return 0;
}

static void __exit wdt2_exit(void)
{
	watchdog_unregister_device(&wdt2_dev);
	hrtimer_cancel(&expiry);
}

module_init(wdt2_init);
module_exit(wdt2_exit);
MODULE_DESCRIPTION("A second watchdog, a kernel timer, for the vorn-mgr device VM");
MODULE_LICENSE("Dual MIT/GPL");
