// arg::counted_ptr: a reference-counted owning pointer.
//
// A body holds the object with two counts: handles (every reference, owning or not) and
// owners. The object goes when the last owner goes; the body goes with the last handle.
// A typed_reference that outlives every owner reads null. The counts are atomic, so
// references to one body may be copied and dropped on several threads at once, as long as
// each thread copies from a reference it holds; a single reference object is not itself
// safe to assign on one thread while another reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace arg {

class generic_reference
{
public:
    typedef void (*deleter_t)(void* pObject);

    struct counted_ptr_body
    {
        counted_ptr_body(void* pObject, deleter_t pfnDeleter)
            : m_pObject(pObject), m_u32Handles(0), m_u32Owners(0), m_pfnDeleter(pfnDeleter) {}
        virtual ~counted_ptr_body() {}

        void* m_pObject;
        std::atomic<uint32_t> m_u32Handles;
        std::atomic<uint32_t> m_u32Owners;
        deleter_t m_pfnDeleter;
    };

    generic_reference(void* pObject, deleter_t pfnDeleter) : m_pBody(nullptr)
    {
        try
        {
            m_pBody = new counted_ptr_body(pObject, pfnDeleter);
        }
        catch (...)
        {
            pfnDeleter(pObject);
            throw;
        }
        ++m_pBody->m_u32Handles;
    }

    generic_reference(const generic_reference& other) : m_pBody(other.m_pBody) { ++m_pBody->m_u32Handles; }

    generic_reference& operator=(const generic_reference& other)
    {
        // Count the new handle first so that assigning a reference to itself is harmless.
        ++other.m_pBody->m_u32Handles;
        drop_handle();
        m_pBody = other.m_pBody;
        return *this;
    }

    virtual ~generic_reference() { drop_handle(); }

    void* get() const { return m_pBody->m_pObject; }

    void add_owner() { ++m_pBody->m_u32Owners; }

    void release_owner()
    {
        if (--m_pBody->m_u32Owners == 0)
        {
            void* pObject = m_pBody->m_pObject;
            m_pBody->m_pObject = nullptr;
            m_pBody->m_pfnDeleter(pObject);
        }
    }

    void swap(generic_reference& other) { std::swap(m_pBody, other.m_pBody); }

    uint32_t handle_count() const { return m_pBody->m_u32Handles; }
    uint32_t owner_count() const { return m_pBody->m_u32Owners; }

private:
    void drop_handle()
    {
        if (--m_pBody->m_u32Handles == 0)
        {
            m_pBody->m_pfnDeleter(m_pBody->m_pObject);
            delete m_pBody;
        }
    }

    counted_ptr_body* m_pBody;
};

template <class T>
class typed_reference : public generic_reference
{
public:
    typed_reference(T* pObject, deleter_t pfnDeleter) : generic_reference(pObject, pfnDeleter) {}
    typed_reference(const typed_reference& other) = default;
    typed_reference& operator=(const typed_reference& other) = default;
    ~typed_reference() override {}

    T* get() const { return static_cast<T*>(generic_reference::get()); }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
};

template <class T>
class counted_ptr : public typed_reference<T>
{
public:
    explicit counted_ptr(T* pObject = nullptr) : typed_reference<T>(pObject, &delete_object) { this->add_owner(); }

    counted_ptr(const counted_ptr& other) : typed_reference<T>(other) { this->add_owner(); }

    counted_ptr& operator=(const counted_ptr& other)
    {
        const_cast<counted_ptr&>(other).add_owner();
        this->release_owner();
        typed_reference<T>::operator=(other);
        return *this;
    }

    ~counted_ptr() override { this->release_owner(); }

    // Replaces the held object: the previous one goes when its last owner does.
    void reset(T* pObject = nullptr)
    {
        counted_ptr temp(pObject);
        this->swap(temp);
    }

    explicit operator bool() const { return this->get() != nullptr; }

private:
    static void delete_object(void* pObject) { delete static_cast<T*>(pObject); }
};

} // namespace arg
