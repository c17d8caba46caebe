// Owning pointers for the link's event objects. Such an object is often dropped from inside one of its own
// events (a timer whose action restarts the link, a socket replaced while it reports): it is retired at
// once (it fires and reports nothing more) and deleted when control is back in the event loop.
#pragma once

#include <QCoreApplication>

#include <memory>
#include <utility>

template <class T>
struct LaterDeleter
{
    void operator()(T* object) const
    {
        object->Retire();
        if (QCoreApplication::instance())
            object->deleteLater();
        else
            delete object;
    }
};

template <class T>
using LaterPtr = std::unique_ptr<T, LaterDeleter<T>>;

template <class T, class... Args>
std::shared_ptr<T> MakeSharedLater(Args&&... args)
{
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), LaterDeleter<T>());
}

template <class T, class... Args>
LaterPtr<T> MakeLater(Args&&... args)
{
    return LaterPtr<T>(new T(std::forward<Args>(args)...));
}
