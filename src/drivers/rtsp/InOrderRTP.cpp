/*
 * Defines a GStreamer element that pushes each buffer from its sink pad to its src pad within the
 * same call, with no queue, lock or thread of its own. The first Make registers the type; GObject
 * then runs classInit once for the class and instanceInit for each element. After that, data
 * passes through chain alone, and the pads' proxy flags carry the negotiation around it.
 */
#include "drivers/rtsp/InOrderRTP.h"

#include <initializer_list>

namespace {

struct Pass
{
    // Must stay the first member: GObject's instance pointer is cast straight to Pass.
    GstElement parent;
    // Both pads belong to the element once added, so these plain pointers need no release.
    GstPad* sink;
    GstPad* src;
};

struct PassClass
{
    GstElementClass parent;
};

// The RTP session sets a jitter buffer's window on whatever element it is given: taken and ignored, since
// nothing is held.
enum { kLatency = 1 };

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                            GST_STATIC_CAPS("application/x-rtp"));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                           GST_STATIC_CAPS("application/x-rtp"));

GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    // The push takes over the buffer whatever comes of it. Its result goes back upstream, so a
    // flush, an end of stream or an error downstream reaches the pushing thread.
    return gst_pad_push(reinterpret_cast<Pass*>(parent)->src, buffer);
}

void setProperty(GObject* object, guint id, const GValue*, GParamSpec* param)
{
    if (id != kLatency)
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* param)
{
    // Reads give 0 whatever was written: after setting 200 it is still 0.
    if (id == kLatency)
        g_value_set_uint(value, 0);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
}

void classInit(gpointer klass, gpointer)
{
    auto* objects = G_OBJECT_CLASS(klass);
    // Both handlers must be in place before the property is installed, as GObject refuses a
    // readable or writable property without them.
    objects->set_property = setProperty;
    objects->get_property = getProperty;
    g_object_class_install_property(
        objects, kLatency,
        g_param_spec_uint("latency", "Latency", "Ignored: nothing is held", 0, G_MAXUINT, 0,
                          GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    auto* elements = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(elements, &sinkTemplate);
    gst_element_class_add_static_pad_template(elements, &srcTemplate);
    gst_element_class_set_static_metadata(elements, "In-order RTP", "Filter/Network/RTP",
                                          "Hands on RTP packets that come in order", "Orlamere");
}

void instanceInit(GTypeInstance* instance, gpointer)
{
    auto* self = reinterpret_cast<Pass*>(instance);
    self->sink = gst_pad_new_from_static_template(&sinkTemplate, "sink");
    self->src = gst_pad_new_from_static_template(&srcTemplate, "src");
    gst_pad_set_chain_function(self->sink, chain);
    // Caps, allocation and events pass straight through, as through no element at all.
    for (GstPad* pad : {self->sink, self->src}) {
        GST_PAD_SET_PROXY_CAPS(pad);
        GST_PAD_SET_PROXY_ALLOCATION(pad);
        GST_PAD_SET_PROXY_SCHEDULING(pad);
        gst_element_add_pad(GST_ELEMENT(instance), pad);
    }
}

GType passType()
{
    // A type name can be registered only once in a process; the static's initialiser runs once
    // even when threads race here.
    static const GType type = [] {
        // The fields go by position, and both sizes cover the parent structs, since GObject
        // allocates classes and instances by them.
        const GTypeInfo info{sizeof(PassClass), nullptr, nullptr, classInit, nullptr, nullptr,
                             sizeof(Pass),      0,       instanceInit, nullptr};
        return g_type_register_static(GST_TYPE_ELEMENT, "OrlamereInOrderRTP", &info, GTypeFlags(0));
    }();
    return type;
}

} // namespace

GstElement* InOrderRTP::Make()
{
    return GST_ELEMENT(g_object_new(passType(), nullptr));
}
