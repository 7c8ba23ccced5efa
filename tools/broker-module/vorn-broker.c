// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * Stand-in of the device's broker driver for the device VM.
 *
 * It gives the three text attributes the daemon talks to, under /sys/kernel/broker/:
 *   ping-request         the daemon writes a decimal value; the broker prepares its answer
 *   ping-response        the answer to the last request, read 100 ms later by the daemon
 *   system-state-target  the life-cycle word ("up", "reboot", "powerdown")
 *
 * How it answers is chosen by the parameter "answer", writable at run time through
 * /sys/module/vorn_broker/parameters/answer:
 *   echo      the request text, followed by a line end (a healthy broker)
 *   plus-one  the requested value + 1 (a wrong answer)
 *   empty     only a line end
 *   garbage   text that is not a number
 *   silent    nothing changes: the response keeps the last answer given
 *
 * Every store is logged to the kernel log, so the console of the VM shows what the daemon did,
 * unless the parameter "quiet" is set: then ping-request stores are only counted, in the
 * read-only parameter "ping_stores" (a line per store on the VM's serial console costs the
 * writing process more than the rest of its round, which spoils a measurement of the daemon).
 */
#define pr_fmt(fmt) "vorn-broker: " fmt

#include <linux/kernel.h>
#include <linux/kobject.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>
#include <linux/sysfs.h>

/* The daemon reads at most 31 bytes; a little more leaves room for a line end. */
#define BROKER_TEXT_MAX 32

enum broker_answer {
	ANSWER_ECHO,
	ANSWER_PLUS_ONE,
	ANSWER_EMPTY,
	ANSWER_GARBAGE,
	ANSWER_SILENT,
};

static const char *const answer_names[] = {
	[ANSWER_ECHO] = "echo",
	[ANSWER_PLUS_ONE] = "plus-one",
	[ANSWER_EMPTY] = "empty",
	[ANSWER_GARBAGE] = "garbage",
	[ANSWER_SILENT] = "silent",
};

static DEFINE_MUTEX(broker_lock);
static enum broker_answer answer = ANSWER_ECHO;
static char request_text[BROKER_TEXT_MAX];
static char response_text[BROKER_TEXT_MAX];
static char state_text[BROKER_TEXT_MAX];
static unsigned long store_count;

static bool quiet;
module_param(quiet, bool, 0644);
MODULE_PARM_DESC(quiet, "count ping-request stores without logging them");

static unsigned long ping_stores;
module_param(ping_stores, ulong, 0444);
MODULE_PARM_DESC(ping_stores, "ping-request stores so far");

static int answer_set(const char *val, const struct kernel_param *kp)
{
	int i = sysfs_match_string(answer_names, val);

	if (i < 0)
		return -EINVAL;
	mutex_lock(&broker_lock);
	answer = i;
	mutex_unlock(&broker_lock);
	pr_info("answer mode %s\n", answer_names[i]);
	return 0;
}

static int answer_get(char *buffer, const struct kernel_param *kp)
{
	return sysfs_emit(buffer, "%s\n", answer_names[READ_ONCE(answer)]);
}

static const struct kernel_param_ops answer_ops = {
	.set = answer_set,
	.get = answer_get,
};
module_param_cb(answer, &answer_ops, NULL, 0644);
MODULE_PARM_DESC(answer, "how ping requests are answered: echo, plus-one, empty, garbage, silent");

/* Copies a store into a zero-terminated text without its trailing line end. */
static void broker_copy(char *dst, const char *buf, size_t count)
{
	size_t n = min_t(size_t, count, BROKER_TEXT_MAX - 1);

	memcpy(dst, buf, n);
	dst[n] = '\0';
	dst[strcspn(dst, "\r\n")] = '\0';
}

/* Shows one of the texts; the response is shown as it is, line end included. */
static ssize_t broker_show(char *buf, const char *text, const char *end)
{
	ssize_t n;

	mutex_lock(&broker_lock);
	n = sysfs_emit(buf, "%s%s", text, end);
	mutex_unlock(&broker_lock);
	return n;
}

static ssize_t ping_request_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return broker_show(buf, request_text, "\n");
}

static ssize_t ping_request_store(struct kobject *kobj, struct kobj_attribute *attr,
				  const char *buf, size_t count)
{
	unsigned int value;

	mutex_lock(&broker_lock);
	broker_copy(request_text, buf, count);
	switch (answer) {
	case ANSWER_ECHO:
		snprintf(response_text, sizeof(response_text), "%s\n", request_text);
		break;
	case ANSWER_PLUS_ONE:
		if (kstrtouint(request_text, 10, &value) == 0)
			snprintf(response_text, sizeof(response_text), "%u\n", value + 1);
		else
			snprintf(response_text, sizeof(response_text), "1%s\n", request_text);
		break;
	case ANSWER_EMPTY:
		strscpy(response_text, "\n", sizeof(response_text));
		break;
	case ANSWER_GARBAGE:
		strscpy(response_text, "12ab?\n", sizeof(response_text));
		break;
	case ANSWER_SILENT:
		break;
	}
	store_count++;
	ping_stores++;
	if (!quiet)
		pr_info("store #%lu ping-request \"%s\" (%zu bytes), answer %s, response \"%.*s\"\n",
			store_count, request_text, count, answer_names[answer],
			(int)strcspn(response_text, "\n"), response_text);
	mutex_unlock(&broker_lock);
	return count;
}

static ssize_t ping_response_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return broker_show(buf, response_text, "");
}

static ssize_t state_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return broker_show(buf, state_text, "\n");
}

static ssize_t state_store(struct kobject *kobj, struct kobj_attribute *attr,
			   const char *buf, size_t count)
{
	mutex_lock(&broker_lock);
	broker_copy(state_text, buf, count);
	store_count++;
	/* The exact bytes matter: the daemon writes the bare word, no line end. */
	pr_info("store #%lu system-state-target \"%.*s\" (%zu bytes)\n",
		store_count, (int)min_t(size_t, count, BROKER_TEXT_MAX), buf, count);
	mutex_unlock(&broker_lock);
	return count;
}

/* The attribute names carry dashes, which the __ATTR helpers cannot spell. */
static struct kobj_attribute ping_request_attr = {
	.attr = { .name = "ping-request", .mode = 0644 },
	.show = ping_request_show,
	.store = ping_request_store,
};
static struct kobj_attribute ping_response_attr = {
	.attr = { .name = "ping-response", .mode = 0444 },
	.show = ping_response_show,
};
static struct kobj_attribute state_attr = {
	.attr = { .name = "system-state-target", .mode = 0644 },
	.show = state_show,
	.store = state_store,
};

static struct attribute *broker_attrs[] = {
	&ping_request_attr.attr,
	&ping_response_attr.attr,
	&state_attr.attr,
	NULL,
};

static const struct attribute_group broker_group = {
	.attrs = broker_attrs,
};

static struct kobject *broker_kobj;

static int __init broker_init(void)
{
	int ret;

	broker_kobj = kobject_create_and_add("broker", kernel_kobj);
	if (!broker_kobj)
		return -ENOMEM;
	ret = sysfs_create_group(broker_kobj, &broker_group);
	if (ret) {
		kobject_put(broker_kobj);
		return ret;
	}
	pr_info("ready, answer mode %s\n", answer_names[answer]);
	return 0;
}

static void __exit broker_exit(void)
{
	sysfs_remove_group(broker_kobj, &broker_group);
	kobject_put(broker_kobj);
}

module_init(broker_init);
module_exit(broker_exit);

MODULE_DESCRIPTION("Broker stand-in for the vorn-mgr device VM");
MODULE_LICENSE("Dual MIT/GPL");
